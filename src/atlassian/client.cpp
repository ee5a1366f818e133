// Placeholder until the request layer lands.
#include "atlassian/client.hpp"

namespace staffsync::atlassian {

Result<Client> NewClient(config::GlobalConf g) { return Client{std::move(g)}; }
Result<bool> Client::UserExists(const std::string&) { return Fail("not implemented"); }
Result<Answer> Client::CreateUserWithNotification(const config::StaffInfo&) { return Fail("not implemented"); }
Result<Answer> Client::UpdateUser(const config::StaffInfo&) { return Fail("not implemented"); }
Status Client::AddUserToGroup(const std::string&, const std::string&) { return Fail("not implemented"); }

}  // namespace staffsync::atlassian
