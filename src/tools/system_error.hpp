// errno turned into our error value, in one place. The text names the
// operation, the path and the reason, as "open ./x.csv: no such file or directory".
#pragma once

#include <string_view>

#include "tools/error.hpp"

namespace staffsync {

// `op` is the operation ("open", "read", "mkdir", "stat"...), `path` what it was
// applied to, `err` the errno value. The reason is strerror's text in lower case.
Error PosixError(std::string_view op, std::string_view path, int err);

}  // namespace staffsync
