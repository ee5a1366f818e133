#include "atlassian/client.hpp"

namespace staffsync::atlassian {

Result<bool> Client::UserExists(const std::string&) { return Fail("not implemented"); }
Result<Answer> Client::CreateUserWithNotification(const config::StaffInfo&) { return Fail("not implemented"); }
Result<Answer> Client::UpdateUser(const config::StaffInfo&) { return Fail("not implemented"); }

}  // namespace staffsync::atlassian
