// The site check of a run that may change Jira: before the first change the
// run asks Jira who it is talking to (atlassian::Directory::ProveSite).
#pragma once

#include <optional>
#include <string>

#include "atlassian/directory.hpp"
#include "config/config.hpp"
#include "tools/error.hpp"
#include "tools/report/run_report.hpp"

namespace staffsync::main {

// Asks the site; on success logs one information line with Jira's version,
// its deployment type, the site address and the token's account, keeps them
// in `report` and returns the site (the run's later steps follow its
// version). On failure the error's text is the refusal's (the run refuses
// with it, before any change), naming the address asked and what came back.
[[nodiscard]] Result<atlassian::SiteInfo> ProveSiteForRun(atlassian::Directory& directory,
                                                         const config::GlobalConf& g, tools::RunReport& report);

}  // namespace staffsync::main
