// The mailbox parser over arbitrary text: a parsed mailbox never holds a
// control character, its header form never holds CR or LF, and a mailbox
// with an ASCII display name parses back from its header form unchanged; as
// the From header, its encoded-words keep to lines of 76 characters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tools/email/letter/address.hpp"
#include "tools/email/letter/header_encoding.hpp"

using namespace staffsync;
namespace email = staffsync::tools::email;
using fuzz::Check;

namespace {

// A control character other than the tab, which a quoted display name may
// hold as white space.
bool HasControl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  auto parsed = email::ParseMailbox(input);
  if (!parsed) {
    Check(!parsed.error().Text().empty(), "refusal without a reason");
    return 0;
  }
  const email::Mailbox& box = *parsed;
  Check(!HasControl(box.Address) && !HasControl(box.Name), "control character accepted",
        input);
  Check(box.Address.find('@') != std::string::npos, "address without @", box.Address);
  for (char c : box.Address) {
    Check(static_cast<unsigned char>(c) < 128, "non-ASCII address", box.Address);
  }
  std::string header = email::FormatMailbox(box);
  Check(header.find_first_of("\r\n") == std::string::npos, "line break in a header form", header);
  // As the From header, a name outside ASCII becomes encoded-words that
  // keep to lines of 76 characters (the address after them may not).
  if (!box.Name.empty() && !email::IsPrintableAscii(box.Name)) {
    std::string value = email::FormatMailbox(box, 6);
    std::string field = email::FormatHeader("From", value.substr(0, value.rfind(" <")));
    for (std::size_t at = 0; at < field.size();) {
      std::size_t end = field.find("\r\n", at);
      Check(end - at <= 76, "encoded-words on a line over 76 characters", field);
      at = end + 2;
    }
  }
  if (email::IsPrintableAscii(box.Name)) {
    auto again = email::ParseMailbox(header);
    Check(again.has_value(), "header form does not parse", header);
    Check(again->Name == box.Name && again->Address == box.Address,
          "header form parses to another mailbox", header);
  }
  return 0;
}
