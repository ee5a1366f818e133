#include "main/run_site.hpp"

#include <fmt/format.h>

#include "main/run_context.hpp"

namespace staffsync::main {

std::optional<std::string> ProveSiteForRun(atlassian::Directory& directory, const config::GlobalConf& g,
                                           tools::RunReport& report) {
  auto site = directory.ProveSite();
  if (!site) return fmt::format("сайт Jira по адресу {} не подтвердил, что это Jira: {}", g.Host, site.error().Text());
  report.Site = tools::SiteSummary{site->Version, site->DeploymentType, site->Caller};
  LogInfo(fmt::format("Jira {} ({}) по адресу {}, токен учётной записи {}", site->Version,
                      site->DeploymentType.empty() ? "тип установки не указан" : site->DeploymentType, g.Host,
                      site->Caller));
  return std::nullopt;
}

}  // namespace staffsync::main
