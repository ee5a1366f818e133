// SendRequest on libcurl. One easy handle per connection serves every request,
// so an open connection (and its TLS session) is reused from one request to
// the next. Redirects are followed here rather than by libcurl, so that the
// token goes only to the site's host and the method changes as it must.
//
// Time limits: libcurl's connect time-out (30 s) bounds the connection phase.
// The TLS handshake is bounded at 10 s by watching OpenSSL's handshake start
// and end (an info callback on the SSL_CTX) from the progress callback, which
// libcurl calls at least about once a second; a handshake still running 10 s
// after it started aborts the exchange. Nothing else is timed.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "atlassian/connection.hpp"
#include "atlassian/error_reply.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 9;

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

// "Get", "Post", "Put": how a failed exchange names its method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    out += i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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
    std::string Detail;  // libcurl's description when Code is not CURLE_OK
    Answer Reply;
    std::string Location;  // the resolved target of a redirect
  };

  Hop Perform(const std::string& method, const Url& url, const std::optional<std::string>& body,
              const std::string* authorization);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL*, void* sslContext, void* self);
  static void onSslInfo(const SSL* ssl, int where, int ret);

  CURL* handle_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string httpsProxy_, httpProxy_, noProxy_, caFile_, caDir_;
  Answer* current_ = nullptr;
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
  // No User-Agent of our own: libcurl by default sends none.
  curl_easy_setopt(h, CURLOPT_PROXY, (url.Scheme == "https" ? httpsProxy_ : httpProxy_).c_str());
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
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  hop.Code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  current_ = nullptr;

  if (hop.Code != CURLE_OK) {
    if (handshakeTimedOut_) {
      hop.Detail = "net/http: TLS handshake timeout";
    } else {
      const std::string summary = curl_easy_strerror(hop.Code);
      const std::string detail = errorBuffer_;
      if (detail.empty() || detail == summary) {
        hop.Detail = summary;
      } else if (detail.find(summary) != std::string::npos) {
        hop.Detail = detail;
      } else {
        hop.Detail = summary + ": " + detail;
      }
    }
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

Exchange JiraConnection::SendRequest(const Request& request, bool expectRecord) {
  if (!session_) session_ = std::make_shared<HttpSession>();
  const std::string siteHost = base_.HostName();
  const std::string op = methodWord(request.Method);
  std::string method = request.Method;
  std::optional<std::string> body = request.Body;
  Url url = request.Address;
  auto fail = [&](const std::string& text) {
    return Exchange{std::nullopt, op + " " + tools::Quote(url.WireForm()) + ": " + text};
  };

  for (int redirects = 0;;) {
    if (url.Scheme != "http" && url.Scheme != "https") {
      return fail("unsupported protocol scheme " + tools::Quote(url.Scheme));
    }
    if (url.Host.empty()) return fail("no Host in request URL");
    const bool toSite = url.HostName() == siteHost;
    if (toSite && !validHeaderValue(token_)) return fail("invalid header field value for \"Authorization\"");

    HttpSession::Hop hop = session_->Perform(method, url, body, toSite ? &token_ : nullptr);
    if (hop.Code != CURLE_OK) return fail(hop.Detail);

    const long status = hop.Reply.Status;
    if (isRedirect(status) && !hop.Reply.Header("Location").empty()) {
      const std::string location = hop.Reply.Header("Location");
      auto next = ParseUrl(hop.Location.empty() ? location : hop.Location);
      if (hop.Location.empty() || !next) {
        return fail("failed to parse Location header " + tools::Quote(location));
      }
      url = std::move(*next);
      if (++redirects > kMaxRedirects) return fail("stopped after 10 redirects");
      if (status == 301 || status == 302 || status == 303) {
        // Go on as a GET without body (HEAD stays HEAD).
        if (method != "HEAD") method = "GET";
        body.reset();
      }
      continue;
    }

    Exchange exchange;
    if (status < 200 || status > 299) {
      exchange.Failure =
          "request failed. Please analyze the request body for more details. Status code: " + std::to_string(status);
    } else if (expectRecord) {
      if (auto fault = DecodeRecordFault(hop.Reply.Body)) {
        exchange.Failure = std::move(*fault);
        hop.Reply.BodyUsedUp = true;
      }
    }
    exchange.Reply = std::move(hop.Reply);
    return exchange;
  }
}

}  // namespace staffsync::atlassian
