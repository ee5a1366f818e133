#include "tools/system_error.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace staffsync {

Error PosixError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // strerror capitalises its first word ("No such file or directory"); the
  // message reads better inside our sentences in lower case.
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return Error(std::move(text));
}

}  // namespace staffsync
