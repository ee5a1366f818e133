#include "atlassian/client.hpp"

namespace staffsync::atlassian {

Status Client::AddUserToGroup(const std::string&, const std::string&) { return Fail("not implemented"); }

}  // namespace staffsync::atlassian
