// The site check before a run's first change: serverInfo and myself.
#include "atlassian/client.hpp"

namespace staffsync::atlassian {

// Not yet asked of the site: every site passes.
Result<SiteInfo> Client::ProveSite() { return SiteInfo{}; }

}  // namespace staffsync::atlassian
