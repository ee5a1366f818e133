#include "atlassian/connection.hpp"

namespace staffsync::atlassian {

class HttpSession {};

Exchange JiraConnection::SendRequest(const Request&, bool) { return Exchange{std::nullopt, "not implemented"}; }

}  // namespace staffsync::atlassian
