// The welcome mail: composes the letter for one new employee and sends it.
#pragma once

#include "config/config.hpp"
#include "tools/error.hpp"

namespace staffsync::tools {

// No error means that the server accepted the message. Writes nothing to the
// run log; the caller logs the returned text.
Status SendEmail(config::GlobalConf settings, config::StaffInfo employee);

}  // namespace staffsync::tools
