/*
 * Picks an SMTP AUTH mechanism from the parameters the server listed and builds the client side of
 * each exchange: the opening AUTH command, the base64 answers to 334 challenges, and the CRAM-MD5
 * digest. The functions hold no state. The session calls ChooseAuthMechanism, then AuthCommand,
 * then AuthAnswer once for each challenge with a rising round number.
 */
#include "tools/email/smtp/auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tools/email/letter/ascii.hpp"
#include "tools/email/letter/base64.hpp"
#include "tools/text.hpp"

namespace staffsync::tools::email {

namespace {

// Splits `params` on single spaces and compares each word in full, so a name must equal a whole
// word; "PLAIN" does not match "XPLAIN".
bool lists(std::string_view params, std::string_view name) {
  std::size_t at = 0;
  while (at < params.size()) {
    std::size_t end = params.find(' ', at);
    if (end == std::string_view::npos) end = params.size();
    if (EqualFoldASCII(params.substr(at, end - at), name)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> ChooseAuthMechanism(std::string_view params, bool passwordInClear) {
  // This list's order, not the server's, sets the preference. When the password may not go in
  // clear, PLAIN and LOGIN are skipped.
  for (std::string_view name : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
    if (!passwordInClear && name != "CRAM-MD5") continue;
    if (lists(params, name)) return std::string(name);
  }
  return std::nullopt;
}

std::string AuthCommand(std::string_view mechanism, std::string_view user,
                        std::string_view password) {
  if (mechanism == "PLAIN") {
    std::string identity;
    // The first NUL ends an empty authorization identity, so the decoded string starts with a NUL.
    identity += '\0';
    identity += user;
    identity += '\0';
    identity += password;
    return "AUTH PLAIN " + Base64Encode(identity);
  }
  if (mechanism == "LOGIN") return "AUTH LOGIN " + Base64Encode(user);
  // Any other mechanism, CRAM-MD5 among them, goes out with no initial response; the server's 334
  // challenge comes first.
  return "AUTH " + std::string(mechanism);
}

std::optional<std::string> AuthAnswer(std::string_view mechanism, int round, std::string_view text,
                                      std::string_view user, std::string_view password) {
  auto challenge = Base64Decode(text);
  if (!challenge) return std::nullopt;
  // LOGIN answers by prompt text, not by round, so a server that asks for the password first still
  // gets the right value; from round 4 on the answer is nullopt.
  if (mechanism == "LOGIN" && round < 4) {
    // Servers word the prompts differently ("Username:", "password:").
    if (ContainsFold(*challenge, "username")) return Base64Encode(user);
    if (ContainsFold(*challenge, "password")) return Base64Encode(password);
    return std::nullopt;
  }
  // CRAM-MD5 answers only the first challenge; a second 334 gets nullopt.
  if (mechanism == "CRAM-MD5" && round == 0) {
    return Base64Encode(CramMd5Response(user, password, *challenge));
  }
  return std::nullopt;
}

std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC-MD5 is keyed with the password over the decoded challenge. `size` receives the digest
  // length, 16 bytes for MD5, which become 32 hex digits.
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &size);
  std::string out(user);
  out += ' ';
  out += LowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
  return out;
}

}  // namespace staffsync::tools::email
