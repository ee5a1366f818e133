// SMTP authentication mechanisms: PLAIN (RFC 4616), LOGIN, CRAM-MD5 (RFC 2195).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace staffsync::tools::email {

// The mechanism to use for the parameters of the server's AUTH line:
// "PLAIN", then "LOGIN", then "CRAM-MD5", whatever order the server lists
// them in (names compared as whole words, ignoring case); nullopt when none
// is offered. Without `passwordInClear` PLAIN and LOGIN, which carry the
// password itself, are left out: only CRAM-MD5, which sends a digest, remains.
std::optional<std::string> ChooseAuthMechanism(std::string_view params, bool passwordInClear = true);

// The AUTH command for `mechanism` with its initial response, without CR LF:
// "AUTH PLAIN <base64 of NUL user NUL password>", "AUTH LOGIN <base64 of
// user>", "AUTH CRAM-MD5".
std::string AuthCommand(std::string_view mechanism, std::string_view user,
                        std::string_view password);

// The answer (base64, without CR LF) to the server's 334 challenge `text`
// (still in base64) at round `round` (0 for the first challenge), or nullopt
// when the mechanism does not expect that challenge. LOGIN answers a prompt
// that names "username" or "password" in any case.
std::optional<std::string> AuthAnswer(std::string_view mechanism, int round, std::string_view text,
                                      std::string_view user, std::string_view password);

// The CRAM-MD5 response before base64: "<user> <hex HMAC-MD5(password, challenge)>".
std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge);

}  // namespace staffsync::tools::email
