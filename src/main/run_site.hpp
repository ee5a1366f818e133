// The site check of a run that may change Jira: before the first change the
// run asks Jira who it is talking to (atlassian::Directory::ProveSite).
#pragma once

#include <optional>
#include <string>

#include "atlassian/directory.hpp"
#include "config/config.hpp"
#include "tools/report/run_report.hpp"

namespace staffsync::main {

// Asks the site; on success logs one information line with Jira's version,
// its deployment type, the site address and the token's account, keeps them
// in `report` and returns nullopt. On failure returns the refusal's text
// (the run refuses with it, before any change), naming the address asked and
// what came back.
[[nodiscard]] std::optional<std::string> ProveSiteForRun(atlassian::Directory& directory,
                                                         const config::GlobalConf& g, tools::RunReport& report);

}  // namespace staffsync::main
