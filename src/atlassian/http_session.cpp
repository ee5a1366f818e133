// SendRequest on libcurl. One easy handle per connection serves every request,
// so an open connection (and its TLS session) is reused from one request to
// the next. Redirects are followed here rather than by libcurl, so that the
// token goes only to the site's host and a write is never turned into a GET.
//
// Each request goes out once. libcurl sends a request again on a new
// connection when a reused one closes after the request went out and before
// any answer; for a POST or PUT the body is handed over through a read
// callback whose seek callback refuses to rewind a body already sent unless an
// answer has arrived, so libcurl fails that exchange instead of repeating a
// create or a group step that Jira may already have carried out.
//
// Time limits: libcurl's connect time-out (30 s) bounds the connection phase.
// The TLS handshake is bounded at 10 s by watching OpenSSL's handshake start
// and end (an info callback on the SSL_CTX) from the progress callback, which
// libcurl calls at least about once a second; a handshake still running 10 s
// after it started aborts the exchange. Nothing else is timed.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "atlassian/connection.hpp"
#include "atlassian/error_reply.hpp"
#include "atlassian/proxy_address.hpp"
#include "atlassian/retry_policy.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 9;
// Jira's access log names the client by it.
constexpr const char* kUserAgent = "staffsync/" STAFFSYNC_VERSION;

std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

int handshakeIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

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

}  // namespace

class HttpSession {
 public:
  // libcurl starts with the first session, i.e. when the first request is
  // about to be sent; commands that send nothing never load it.
  HttpSession() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
    // Read once, like the proxy settings of most HTTP clients.
    httpsProxy_ = env("HTTPS_PROXY", "https_proxy");
    httpProxy_ = env("HTTP_PROXY", "http_proxy");
    noProxy_ = env("NO_PROXY", "no_proxy");
    caFile_ = env("SSL_CERT_FILE", "SSL_CERT_FILE");
    caDir_ = env("SSL_CERT_DIR", "SSL_CERT_DIR");
  }
  ~HttpSession() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  struct Hop {
    CURLcode Code = CURLE_OK;
    std::string Detail;  // the description when Code is not CURLE_OK, without proxy credentials
    Answer Reply;
    std::string Location;  // the resolved target of a redirect
  };

  Hop Perform(const std::string& method, const Url& url, const std::optional<std::string>& body,
              const std::string* authorization);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onRead(char* buffer, size_t size, size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL*, void* sslContext, void* self);
  static void onSslInfo(const SSL* ssl, int where, int ret);
  std::string describeFailure(CURLcode code, const Url& url, const std::string& proxy);

  CURL* handle_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string httpsProxy_, httpProxy_, noProxy_, caFile_, caDir_;
  Answer* current_ = nullptr;
  // The body of the request under way, how much of it libcurl has taken, and
  // whether an answer (a status line) has come for it.
  std::string_view upload_;
  std::size_t uploaded_ = 0;
  bool answered_ = false;
  bool rewindRefused_ = false;
  bool handshakeRunning_ = false;
  bool handshakeTimedOut_ = false;
  SteadyClock::time_point handshakeStart_;
};

size_t HttpSession::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* session = static_cast<HttpSession*>(self);
  const size_t length = size * count;
  std::string_view line(data, length);
  Answer& answer = *session->current_;
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer too): start afresh.
    session->answered_ = true;
    answer.Headers.clear();
    const auto space = line.find(' ');
    answer.StatusLine = space == std::string_view::npos ? "" : trim(line.substr(space + 1));
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    answer.Headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return length;
}

size_t HttpSession::onBody(char* data, size_t size, size_t count, void* self) {
  auto* session = static_cast<HttpSession*>(self);
  session->current_->Body.append(data, size * count);
  return size * count;
}

size_t HttpSession::onRead(char* buffer, size_t size, size_t count, void* self) {
  auto* session = static_cast<HttpSession*>(self);
  const std::size_t n = std::min(size * count, session->upload_.size() - session->uploaded_);
  std::memcpy(buffer, session->upload_.data() + session->uploaded_, n);
  session->uploaded_ += n;
  return n;
}

// libcurl rewinds to send the body again: after an answer that asks for it
// (none of our requests needs one today) or to repeat the request on a new
// connection. Only a body that has not gone out, or one that was answered,
// may be sent again.
int HttpSession::onSeek(void* self, curl_off_t offset, int origin) {
  auto* session = static_cast<HttpSession*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > session->upload_.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (session->uploaded_ > 0 && !session->answered_) {
    session->rewindRefused_ = true;
    return CURL_SEEKFUNC_FAIL;
  }
  session->uploaded_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int HttpSession::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* session = static_cast<HttpSession*>(self);
  if (!session->handshakeRunning_) return 0;
  curl_off_t appConnect = 0;
  curl_easy_getinfo(session->handle_, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  if (appConnect > 0) return 0;
  if (SteadyClock::now() - session->handshakeStart_ > kHandshakeTimeout) {
    session->handshakeTimedOut_ = true;
    return 1;
  }
  return 0;
}

CURLcode HttpSession::onSslContext(CURL*, void* sslContext, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_ex_data(ctx, handshakeIndex(), self);
  SSL_CTX_set_info_callback(ctx, &HttpSession::onSslInfo);
  return CURLE_OK;
}

void HttpSession::onSslInfo(const SSL* ssl, int where, int) {
  auto* session = static_cast<HttpSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), handshakeIndex()));
  if (session == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    session->handshakeRunning_ = true;
    session->handshakeStart_ = SteadyClock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) session->handshakeRunning_ = false;
}

// libcurl's description, or ours where libcurl cannot know what happened;
// a failure that comes from the proxy names it. No text carries the proxy's
// user or password: libcurl quotes a malformed proxy address whole.
std::string HttpSession::describeFailure(CURLcode code, const Url& url, const std::string& proxy) {
  std::string detail;
  if (handshakeTimedOut_) {
    detail = fmt::format("the TLS handshake did not finish within {} s", kHandshakeTimeout.count());
  } else if (code == CURLE_SEND_FAIL_REWIND && rewindRefused_) {
    detail =
        "the connection closed after the request was sent and before any answer; the request was not sent again, "
        "so whether Jira carried it out is unknown";
  } else {
    const std::string summary = curl_easy_strerror(code);
    const std::string buffer = errorBuffer_;
    if (buffer.empty() || buffer == summary) {
      detail = summary;
    } else if (buffer.find(summary) != std::string::npos) {
      detail = buffer;
    } else {
      detail = summary + ": " + buffer;
    }
  }
  if (proxy.empty() || ProxyExempt(url.HostName(), noProxy_)) return detail;
  detail = HideProxyCredentials(std::move(detail), proxy);
  long connectCode = 0;
  curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  long proxyVerify = 0;
  curl_easy_getinfo(handle_, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyVerify);
  const bool fromProxy = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
                         code == CURLE_PROXY || (connectCode != 0 && connectCode != 200) || proxyVerify != 0 ||
                         detail.find("proxy") != std::string::npos || detail.find("Proxy") != std::string::npos;
  if (!fromProxy) return detail;
  std::string where = "proxy " + ProxyWithoutCredentials(proxy);
  if (connectCode != 0 && connectCode != 200) where += fmt::format(" refused the tunnel with {}", connectCode);
  return where + ": " + detail;
}

HttpSession::Hop HttpSession::Perform(const std::string& method, const Url& url,
                                      const std::optional<std::string>& body,
                                      const std::string* authorization) {
  Hop hop;
  CURL* h = handle_;
  if (h == nullptr) {
    hop.Code = CURLE_FAILED_INIT;
    hop.Detail = curl_easy_strerror(CURLE_FAILED_INIT);
    return hop;
  }
  // Reset keeps the open connections, the TLS session cache and the DNS cache.
  curl_easy_reset(h);
  errorBuffer_[0] = '\0';
  current_ = &hop.Reply;
  upload_ = body ? std::string_view(*body) : std::string_view();
  uploaded_ = 0;
  answered_ = false;
  rewindRefused_ = false;
  handshakeRunning_ = false;
  handshakeTimedOut_ = false;

  const std::string address = url.WireForm();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 keeps the reason phrase that the status line text needs.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  const std::string& proxy = url.Scheme == "https" ? httpsProxy_ : httpProxy_;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpSession::onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpSession::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpSession::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpSession::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string authHeader;
  if (authorization != nullptr) {
    authHeader = "Authorization: Bearer " + *authorization;
    headers = curl_slist_append(headers, authHeader.c_str());
  }
  headers = curl_slist_append(headers, "Accept:");  // libcurl would add "Accept: */*"
  headers = curl_slist_append(headers, "Expect:");  // send the body without waiting for 100
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body stays with the caller until the exchange ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpSession::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &HttpSession::onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  hop.Code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  current_ = nullptr;

  if (hop.Code != CURLE_OK) {
    hop.Detail = describeFailure(hop.Code, url, proxy);
    return hop;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.Reply.Status);
  if (isRedirect(hop.Reply.Status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      hop.Location = location;
    }
  }
  return hop;
}

Exchange JiraConnection::followRedirects(const Request& request, bool expectRecord) {
  if (!session_) session_ = std::make_shared<HttpSession>();
  const std::string siteHost = base_.HostName();
  const std::string& method = request.Method;
  const std::optional<std::string>& body = request.Body;
  Url url = request.Address;
  auto fail = [&](const std::string& text) {
    return Exchange{std::nullopt, Error(method + " " + url.WireForm() + ": " + text)};
  };

  for (int redirects = 0;;) {
    if (url.Scheme != "http" && url.Scheme != "https") {
      return fail(url.Scheme.empty() ? "the address names no scheme; http or https is needed"
                                     : "the scheme " + tools::Quote(url.Scheme) + " is neither http nor https");
    }
    if (url.Host.empty()) return fail("the address names no host");
    const bool toSite = url.HostName() == siteHost;
    if (toSite && !validHeaderValue(token_)) return fail("the token holds a control character and cannot be sent");

    HttpSession::Hop hop = session_->Perform(method, url, body, toSite ? &token_ : nullptr);
    if (hop.Code != CURLE_OK) return fail(hop.Detail);

    const long status = hop.Reply.Status;
    if (isRedirect(status) && !hop.Reply.Header("Location").empty()) {
      const std::string location = hop.Reply.Header("Location");
      auto next = ParseUrl(hop.Location.empty() ? location : hop.Location);
      if (hop.Location.empty() || !next) {
        return fail("the redirect target " + tools::Quote(location) + " is not a usable address");
      }
      if (isRedirectToGet(status) && method != "GET") {
        // Followed, the write would go on as a GET whose success says nothing
        // about the write: a wrong scheme in the site address, or a login
        // page in front of Jira.
        Exchange refused = fail(fmt::format(
            "the site answered {} with a redirect to {}; a {} is not followed there, since it would go on as a GET "
            "(check the scheme of the site address, or whether a login page stands in front of Jira)",
            hop.Reply.StatusLine, next->WireForm(), method));
        refused.Reply = std::move(hop.Reply);
        return refused;
      }
      if (++redirects > kMaxRedirects) {
        return fail(fmt::format("more than {} redirects in a row; the last one pointed to {}", kMaxRedirects,
                                next->WireForm()));
      }
      url = std::move(*next);
      continue;
    }

    Exchange exchange;
    if (status < 200 || status > 299) {
      exchange.Failure = Error("request failed. Please analyze the request body for more details. Status code: " +
                               std::to_string(status));
    } else if (expectRecord) {
      if (auto record = DecodeRecord(hop.Reply.Body); !record) {
        exchange.Failure = std::move(record.error());
        hop.Reply.BodyUsedUp = true;
      }
    }
    exchange.Reply = std::move(hop.Reply);
    return exchange;
  }
}

Exchange JiraConnection::SendRequest(const Request& request, bool expectRecord, const RetryNotice& onRetry) {
  for (int retries = 0;; ++retries) {
    Exchange exchange = followRedirects(request, expectRecord);
    if (!exchange.Reply || !RetriedStatus(exchange.Reply->Status)) return exchange;
    const std::string retryAfter = exchange.Reply->Header("Retry-After");
    const auto wait = RetryAfterWait(retryAfter, std::time(nullptr));
    const std::string asked = retryAfter.empty() ? "Jira named no wait" : fmt::format("Jira asked to wait {} s", wait.count());
    if (wait > kMaxWait) {
      exchange.Failure = Error::Wrap(fmt::format("%w; not asked again: {}, longer than the {} s staffsync waits",
                                                 asked, kMaxWait.count()),
                                     std::move(*exchange.Failure));
      return exchange;
    }
    if (retries == kMaxRetries) {
      exchange.Failure = Error::Wrap(fmt::format("%w; still {} after {} further attempts ({})",
                                                 exchange.Reply->Status, kMaxRetries, asked),
                                     std::move(*exchange.Failure));
      return exchange;
    }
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
