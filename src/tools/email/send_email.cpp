// Placeholder until the mail client lands.
#include "tools/email/send_email.hpp"

namespace staffsync::tools {

Status SendEmail(config::GlobalConf, config::StaffInfo) { return Fail("not implemented"); }

}  // namespace staffsync::tools
