/*
 * Chooses a mechanism from a server's AUTH parameters, builds the opening AUTH command and answers
 * the server's base64 challenges. Rounds passed to AuthAnswer count from 0, and nullopt there
 * means the challenge has no answer.
 */
#include "tools/email/smtp_auth.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

#include "tools/email/base64.hpp"

namespace staffsync::tools::email {

namespace {

// Compares letters without regard to case, so "plain" matches "PLAIN"; the cast to unsigned char
// keeps std::toupper defined for bytes above 127.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// With "LOGIN PLAIN" the second word matches "PLAIN"; two spaces in a row yield an empty word,
// which matches no name.
bool Lists(std::string_view params, std::string_view name) {
  std::size_t at = 0;
  while (at < params.size()) {
    std::size_t end = params.find(' ', at);
    if (end == std::string_view::npos) end = params.size();
    if (SameWord(params.substr(at, end - at), name)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> ChooseAuthMechanism(std::string_view params) {
  // This list's order decides, not the server's: "CRAM-MD5 PLAIN" yields "PLAIN".
  for (std::string_view name : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
    if (Lists(params, name)) return std::string(name);
  }
  return std::nullopt;
}

std::string AuthCommand(std::string_view mechanism, std::string_view user,
                        std::string_view password) {
  if (mechanism == "PLAIN") {
    // Empty authorization identity, NUL, user, NUL, password, all sent with the command, so PLAIN
    // needs no challenge round.
    std::string identity;
    identity += '\0';
    identity += user;
    identity += '\0';
    identity += password;
    return "AUTH PLAIN " + Base64Encode(identity);
  }
  // LOGIN carries the user name with the command; CRAM-MD5 is named alone and waits for a
  // challenge.
  if (mechanism == "LOGIN") return "AUTH LOGIN " + Base64Encode(user);
  return "AUTH " + std::string(mechanism);
}

std::optional<std::string> AuthAnswer(std::string_view mechanism, int round, std::string_view text,
                                      std::string_view user, std::string_view password) {
  auto challenge = Base64Decode(text);
  if (!challenge) return std::nullopt;
  // LOGIN answers by the word the decoded prompt holds, for rounds 0 to 3 only.
  if (mechanism == "LOGIN" && round < 4) {
    if (challenge->find("Username") != std::string::npos) return Base64Encode(user);
    if (challenge->find("Password") != std::string::npos) return Base64Encode(password);
    return std::nullopt;
  }
  if (mechanism == "CRAM-MD5" && round == 0) {
    return Base64Encode(CramMd5Response(user, password, *challenge));
  }
  return std::nullopt;
}

std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &size);
  std::string out(user);
  out += ' ';
  // Two lowercase hex digits per digest byte: MD5's 16 bytes give "user " and 32 hex characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace staffsync::tools::email
