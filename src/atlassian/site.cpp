// The site check before a run's first change: serverInfo and myself. Both
// must come back as Jira's own JSON; anything else (a page of a proxy or a
// login layer, a wrong context path, a token Jira refuses, no site at all)
// fails with the address asked and what came back.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "atlassian/client.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/json_reply.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::atlassian {
namespace {

void logJira(const std::string& text) { tools::LogOutput(text, "[JIRA]"); }

// A hint for the answers a site address that does not lead to Jira gets.
std::string hintFor(const Answer& answer) {
  if (answer.Status == 401 || answer.Status == 403) {
    return "; Jira refused the token (check the token and the account it belongs to)";
  }
  if (answer.Status == 404) return "; a wrong context path in the site address, or a page of a proxy in front of Jira?";
  if (answer.Redirects > 0) return fmt::format("; the request was sent on to {}", answer.Address);
  return "";
}

// GETs `path` and reads its 2xx body as one JSON object; `what` names what
// Jira would have answered ("Jira's server information").
Result<nlohmann::json> askSite(Client& client, const std::string& path, std::string_view what) {
  auto request = client.Jira.FormRequest("GET", path);
  if (!request) return std::unexpected(std::move(request.error()));
  const std::string address = request->Address.WireForm();
  Exchange exchange = client.Jira.SendRequest(*request, /*expectRecord=*/false, logJira);
  if (!exchange.Reply) {
    // The failure names the method and the address already.
    return Fail(ErrorWithCause("the site cannot be reached: " + exchange.Failure->Text(), *exchange.Failure));
  }
  const Answer& answer = *exchange.Reply;
  auto refused = [&](std::string_view came) {
    return Fail(Error(fmt::format("GET {}: the site answered {} with {} instead of {}{}", address, answer.StatusLine,
                                  came, what, hintFor(answer)))
                    .WithHttpStatus(answer.Status));
  };
  if (!exchange.Ok()) {
    // A redirect that was not followed: the request layer's text says why.
    if (answer.Status >= 300 && answer.Status <= 399) {
      return Fail(ErrorWithCause(exchange.Failure->Text() + " (instead of " + std::string(what) + ")",
                                 *exchange.Failure));
    }
    return refused(DescribeBody(answer));
  }
  auto doc = ParseJsonReply(answer.Body);
  if (!doc || !doc->is_object()) return refused(DescribeBody(answer));
  return std::move(*doc);
}

}  // namespace

Result<SiteInfo> Client::ProveSite() {
  constexpr std::string_view kServerInfo = "Jira's server information";
  auto server = askSite(*this, "/rest/api/2/serverInfo", kServerInfo);
  if (!server) return std::unexpected(std::move(server.error()));
  SiteInfo site;
  const auto version = server->find("version");
  const auto numbers = server->find("versionNumbers");
  bool numeric = numbers != server->end() && numbers->is_array() && !numbers->empty();
  if (numeric) {
    for (const auto& n : *numbers) {
      if (!n.is_number_integer()) {
        numeric = false;
        break;
      }
      site.VersionNumbers.push_back(n.get<int>());
    }
  }
  if (version == server->end() || !version->is_string() || version->get<std::string>().empty() || !numeric) {
    auto request = Jira.FormRequest("GET", "/rest/api/2/serverInfo");
    return Fail(fmt::format("GET {}: the site answered with a JSON object that is not {}: it lacks \"version\" or "
                            "\"versionNumbers\"",
                            request ? request->Address.WireForm() : Config.Host, kServerInfo));
  }
  site.Version = version->get<std::string>();
  if (const auto type = server->find("deploymentType"); type != server->end() && type->is_string()) {
    site.DeploymentType = type->get<std::string>();
  }
  if (const auto base = server->find("baseUrl"); base != server->end() && base->is_string()) {
    site.BaseUrl = base->get<std::string>();
  }

  constexpr std::string_view kMyself = "the user record of the token's account";
  auto myself = askSite(*this, "/rest/api/2/myself", kMyself);
  if (!myself) return std::unexpected(std::move(myself.error()));
  const auto name = myself->find("name");
  if (name == myself->end() || !name->is_string() || name->get<std::string>().empty()) {
    auto request = Jira.FormRequest("GET", "/rest/api/2/myself");
    return Fail(fmt::format("GET {}: the site answered with a JSON object that is not {}: it lacks \"name\"",
                            request ? request->Address.WireForm() : Config.Host, kMyself));
  }
  site.Caller = name->get<std::string>();
  return site;
}

}  // namespace staffsync::atlassian
