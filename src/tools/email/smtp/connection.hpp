// The byte stream under the SMTP client: a small interface so that tests can
// script a server, and its real form on a POSIX TCP socket with poll-based
// time-outs, which TLS (OpenSSL) can take over.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/error.hpp"

namespace staffsync::tools::email {

using Deadline = std::chrono::steady_clock::time_point;

// The text of every error caused by a passed deadline.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
// The error of a passed deadline: kTimeoutText, of kind ErrorKind::kTimeout.
Error TimeoutError();
// Whether `error` was caused by a passed deadline, however it was wrapped.
bool IsTimeout(const Error& error);

class Connection {
 public:
  virtual ~Connection() = default;  // closes the stream
  // Writes all of `data`. Fails on an I/O error or, with kTimeoutText, when
  // `deadline` passes first.
  [[nodiscard]] virtual Status Write(std::string_view data, Deadline deadline) = 0;
  // The next line, its CR LF (or bare LF) removed. Fails on an I/O error, on a
  // stream closed before the line ends, on a line longer than 64 KiB, or with
  // kTimeoutText when `deadline` passes first.
  [[nodiscard]] virtual Result<std::string> ReadLine(Deadline deadline) = 0;
  // Runs the TLS handshake on the stream and carries everything after it
  // over TLS. The server's certificate chain must lead to a CA of the
  // system's trust store (SSL_CERT_FILE and SSL_CERT_DIR replace it when
  // set) and must name `serverName` (a host name, or an IP address written
  // as one). Fails, with the stream unusable, on a certificate that does not
  // verify, on a failed handshake, on bytes the server sent ahead of the
  // handshake, or with kTimeoutText when `deadline` passes first.
  [[nodiscard]] virtual Status StartTls(const std::string& serverName, Deadline deadline) = 0;
};

// Opens a connection to `host`:`port`; the result owns it.
using Dialer = std::function<Result<std::unique_ptr<Connection>>(const std::string& host, int port,
                                                                 Deadline deadline)>;

// The real dialer: resolves `host` and connects over plain TCP to each
// address in turn until one accepts. Errors: "lookup <host>: <reason>",
// "connect <host>:<port>: <reason>" (the last address's), or kTimeoutText.
[[nodiscard]] Result<std::unique_ptr<Connection>> DialTcp(const std::string& host, int port, Deadline deadline);

}  // namespace staffsync::tools::email
