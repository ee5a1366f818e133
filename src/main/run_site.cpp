/*
 * Confirms the configured host is Jira before a changing run, records what it answered in the run
 * report and logs it on one line.
 */
#include "main/run_site.hpp"

#include <fmt/format.h>

#include "main/run_context.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

Result<atlassian::SiteInfo> ProveSiteForRun(atlassian::Directory& directory, const config::GlobalConf& g,
                                           tools::RunReport& report) {
  auto site = directory.ProveSite();
  // The refusal names the configured host and the directory's error text.
  if (!site) return Fail(fmt::format("сайт Jira по адресу {} не подтвердил, что это Jira: {}", g.Host, site.error().Text()));
  // The report keeps the values unescaped; only the log line escapes control characters.
  report.Site = tools::SiteSummary{site->Version, site->DeploymentType, site->Caller};
  // The version and the account name are the site's words: one line, always.
  LogInfo(fmt::format("Jira {} ({}) по адресу {}, токен учётной записи {}", tools::EscapeControls(site->Version),
                      site->DeploymentType.empty() ? "тип установки не указан"
                                                   : tools::EscapeControls(site->DeploymentType),
                      g.Host, tools::EscapeControls(site->Caller)));
  return site;
}

}  // namespace staffsync::main
