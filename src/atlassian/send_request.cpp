// SendRequest: redirects, where the token may go, the retries after 429 and
// 503, and the time limit of the whole request, on top of the hops of
// http_session.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "atlassian/connection.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/http_session.hpp"
#include "atlassian/retry_policy.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 9;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirects that turn a request into a GET without body.
bool isRedirectToGet(long status) { return status == 301 || status == 302 || status == 303; }

// A token that would break the header line is refused rather than sent.
bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) return false;
  }
  return true;
}

// Whether `scheme` can be sent; the reason in our words when it cannot.
std::optional<std::string> unusableScheme(const std::string& scheme) {
  if (scheme == "http" || scheme == "https") return std::nullopt;
  if (scheme.empty()) return "the address names no scheme; http or https is needed";
  return "the scheme " + tools::Quote(scheme) + " is neither http nor https";
}

// The token goes to the site's host only: over the site's own scheme and port,
// or over https (an http site that sends its requests to its https address).
bool tokenGoesTo(const Target& target, const Target* site) {
  if (!site || target.Host() != site->Host()) return false;
  if (target.Scheme() == "https") return true;
  return target.Scheme() == site->Scheme() && target.Port() == site->Port();
}

std::string timeLimitText(std::chrono::seconds limit) {
  return fmt::format("the request did not complete within its time limit of {} s (--request-timeout)",
                     limit.count());
}

}  // namespace

Exchange JiraConnection::followRedirects(const Request& request, bool expectRecord, SteadyClock::time_point deadline) {
  if (!session_) session_ = std::make_shared<HttpSession>();
  const std::string& method = request.Method;
  const std::optional<std::string>& body = request.Body;
  std::string address = request.Address.WireForm();
  auto failure = [&](const std::string& text, ErrorKind kind = ErrorKind::kOther) {
    return Error(method + " " + address + ": " + text, kind);
  };
  auto fail = [&](const std::string& text, ErrorKind kind = ErrorKind::kOther) {
    return Exchange{std::nullopt, failure(text, kind)};
  };
  // An answer that ends the exchange as a failure, handed back with it.
  auto refuse = [&](Answer&& answer, const std::string& text) {
    const long status = answer.Status;
    return Exchange{std::move(answer), failure(text).WithHttpStatus(status)};
  };

  // Our own parse of the request's address gives the texts of an address
  // that names no site; libcurl's decides where the request goes.
  if (auto reason = unusableScheme(request.Address.Scheme)) return fail(*reason);
  if (request.Address.Host.empty()) return fail("the address names no host");
  auto target = Target::Parse(address);
  if (!target) return fail("the address is not usable: " + target.error().Text());
  if (!siteRead_) {
    if (auto parsed = Target::Parse(base_.WireForm())) site_ = std::make_shared<const Target>(std::move(*parsed));
    siteRead_ = true;
  }
  const Target* site = site_.get();

  for (int redirects = 0;;) {
    if (auto reason = unusableScheme(target->Scheme())) return fail(*reason);
    if (target->Host().empty()) return fail("the address names no host");
    const bool withToken = tokenGoesTo(*target, site);
    if (withToken && !validHeaderValue(token_)) return fail("the token holds a control character and cannot be sent");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(timeLimitText(timeout_), ErrorKind::kTimeout);

    Hop hop = session_->Perform(method, *target, body, withToken ? &token_ : nullptr, left,
                                request.FreshConnection && redirects == 0);
    if (hop.Code != CURLE_OK) {
      Error error = failure(hop.WholeLimit ? timeLimitText(timeout_) : hop.Detail,
                            hop.TimedOut ? ErrorKind::kTimeout : ErrorKind::kOther);
      if (method != "GET" && hop.Sent) {
        // The write went out and no whole answer came: Jira may have carried
        // it out, or not.
        if (hop.RewindRefused) {
          Error unknown = std::move(error).WithKind(ErrorKind::kUnknownOutcome);
          return Exchange{std::nullopt, std::move(unknown)};
        }
        return Exchange{std::nullopt,
                        Error::Wrap("%w; the request had gone out, so whether Jira carried it out is unknown",
                                    std::move(error))
                            .WithKind(ErrorKind::kUnknownOutcome)};
      }
      return Exchange{std::nullopt, std::move(error)};
    }
    hop.Reply.Address = target->Address();
    hop.Reply.Redirects = redirects;

    const long status = hop.Reply.Status;
    if (isRedirect(status) && !hop.Reply.Header("Location").empty()) {
      const std::string location = hop.Reply.Header("Location");
      // libcurl resolves the Location against the hop's address; it has none
      // for a target it cannot read.
      auto next =
          hop.Location.empty() ? Result<Target>(Fail("no usable redirect target")) : Target::Parse(hop.Location);
      if (!next) {
        return Exchange{std::nullopt,
                        failure("the redirect target " + tools::Quote(location) + " is not a usable address")
                            .WithHttpStatus(status)};
      }
      if (target->Scheme() == "https" && next->Scheme() == "http") {
        return refuse(std::move(hop.Reply),
                      fmt::format("the site answered {} with a redirect to {}; a request is not followed from https "
                                  "to http, where it and the token would travel unencrypted",
                                  hop.Reply.StatusLine, next->Address()));
      }
      if (isRedirectToGet(status) && method != "GET") {
        // Followed, the write would go on as a GET whose success says nothing
        // about the write: a wrong scheme in the site address, or a login
        // page in front of Jira.
        return refuse(std::move(hop.Reply),
                      fmt::format("the site answered {} with a redirect to {}; a {} is not followed there, since it "
                                  "would go on as a GET (check the scheme of the site address, or whether a login "
                                  "page stands in front of Jira)",
                                  hop.Reply.StatusLine, next->Address(), method));
      }
      if (++redirects > kMaxRedirects) {
        return Exchange{std::nullopt, failure(fmt::format("more than {} redirects in a row; the last one pointed "
                                                          "to {}",
                                                          kMaxRedirects, next->Address()))
                                          .WithHttpStatus(status)};
      }
      address = next->Address();
      target = std::move(next);
      continue;
    }

    Exchange exchange;
    if (status < 200 || status > 299) {
      exchange.Failure = Error("request failed. Please analyze the request body for more details. Status code: " +
                               std::to_string(status))
                             .WithHttpStatus(status);
    } else if (expectRecord) {
      if (auto record = DecodeRecord(hop.Reply.Body); !record) {
        exchange.Failure = std::move(record.error()).WithHttpStatus(status);
        hop.Reply.BodyUsedUp = true;
      }
    }
    exchange.Reply = std::move(hop.Reply);
    return exchange;
  }
}

void JiraConnection::waitForGate(SteadyClock::time_point deadline, SteadyClock::time_point waited) {
  const auto notBefore = gate_->NotBefore();
  if (notBefore <= waited) return;
  // Past the deadline the attempt fails on its time limit without being sent.
  const auto until = std::min(notBefore, deadline);
  const auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return;
  if (sleep_) {
    sleep_(std::chrono::ceil<std::chrono::seconds>(left));
  } else {
    std::this_thread::sleep_until(until);
  }
}

Exchange JiraConnection::SendRequest(const Request& request, bool expectRecord, const RetryNotice& onRetry) {
  const auto deadline = SteadyClock::now() + timeout_;
  SteadyClock::time_point waited{};  // the end of the last wait this request made itself
  for (int retries = 0;; ++retries) {
    if (gate_) waitForGate(deadline, waited);
    Exchange exchange = followRedirects(request, expectRecord, deadline);
    if (!exchange.Reply || !RetriedStatus(exchange.Reply->Status)) return exchange;
    const std::string retryAfter = exchange.Reply->Header("Retry-After");
    const auto wait = RetryAfterWait(retryAfter, std::time(nullptr));
    const std::string asked =
        retryAfter.empty() ? "Jira named no wait" : fmt::format("Jira asked to wait {} s", wait.count());
    const long status = exchange.Reply->Status;
    auto giveUp = [&](const std::string& format) {
      exchange.Failure = Error::Wrap(format, std::move(*exchange.Failure)).WithHttpStatus(status);
      return std::move(exchange);
    };
    if (wait > kMaxWait) {
      return giveUp(fmt::format("%w; not asked again: {}, longer than the {} s staffsync waits", asked,
                                kMaxWait.count()));
    }
    if (retries == kMaxRetries) {
      return giveUp(fmt::format("%w; still {} after {} further attempts ({})", status, kMaxRetries, asked));
    }
    if (SteadyClock::now() + wait >= deadline) {
      return giveUp(fmt::format("%w; not asked again: {}, and the request's time limit of {} s (--request-timeout) "
                                "would pass first",
                                asked, timeout_.count()));
    }
    waited = SteadyClock::now() + wait;
    if (gate_) gate_->HoldUntil(waited);
    if (onRetry) {
      onRetry(fmt::format("Jira ответил {} на {} {}; повторяем через {} с (попытка {} из {})",
                          exchange.Reply->StatusLine, request.Method, request.Address.WireForm(), wait.count(),
                          retries + 2, kMaxRetries + 1));
    }
    if (sleep_) {
      sleep_(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace staffsync::atlassian
