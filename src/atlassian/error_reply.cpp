#include "atlassian/error_reply.hpp"

#include <string_view>

#include "atlassian/json_reply.hpp"
#include "tools/error.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

// The answer's body was decoded as a record and cannot be read again.
constexpr std::string_view kReadFault = "the answer's body was already read";

struct ErrorReply {
  std::vector<std::string> ErrorMessages;
  std::vector<std::pair<std::string, std::string>> Errors;
};

// Reads Jira's error reply; either key may be missing or null, other keys
// are ignored. Fails with a description when the body is not such a reply.
[[nodiscard]] Result<ErrorReply> readErrorReply(const std::string& body) {
  auto parsed = ParseJsonReply(body);
  if (!parsed) return Fail(std::move(parsed.error()));
  const nlohmann::json& doc = *parsed;
  ErrorReply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) return Fail(WrongJsonType(doc, "an error reply"));
  if (const auto it = doc.find("errorMessages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(WrongJsonType(*it, "\"errorMessages\""));
    for (const auto& entry : *it) {
      if (!entry.is_string() && !entry.is_null()) return Fail(WrongJsonType(entry, "an entry of \"errorMessages\""));
      reply.ErrorMessages.push_back(entry.is_null() ? "" : entry.get<std::string>());
    }
  }
  if (const auto it = doc.find("errors"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(WrongJsonType(*it, "\"errors\""));
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string() && !value.is_null()) return Fail(WrongJsonType(value, "a value of \"errors\""));
      reply.Errors.emplace_back(key, value.is_null() ? "" : value.get<std::string>());
    }
  }
  return reply;
}

bool isJson(const Answer& answer) { return answer.Header("Content-Type").starts_with("application/json"); }

// A byte that may belong to a login: an ASCII letter or digit, or one of the
// marks logins are written with. Quotes, blanks and other punctuation end it.
bool loginByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@' || c == '+';
}

// Whether `login` (folded) stands in `text` (folded) as a word of its own.
bool namesAsWord(std::string_view text, std::string_view login) {
  for (std::size_t at = text.find(login); at != std::string_view::npos; at = text.find(login, at + 1)) {
    const std::size_t end = at + login.size();
    const bool before = at > 0 && loginByte(text[at - 1]);
    const bool after = end < text.size() && loginByte(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

std::string ErrorReplyText(const std::optional<Answer>& answer, const Error& failure) {
  const std::string& text = failure.Text();
  if (!answer) return "No response returned: " + text;
  const auto reason = JiraReason(*answer);
  if (!reason) return text;
  // A bare status line that the failure already names (a redirect refused)
  // is not repeated.
  if (!answer->BodyUsedUp && answer->Body.empty() && *reason == answer->StatusLine &&
      text.find(answer->StatusLine) != std::string::npos) {
    return text;
  }
  // A reading fault follows the failure text; Jira's own words precede it.
  if (answer->BodyUsedUp || (isJson(*answer) && !readErrorReply(answer->Body))) return text + ": " + *reason;
  return *reason + ": " + text;
}

Error FoldedError(const std::optional<Answer>& answer, const Error& failure) {
  return ErrorWithCause(ErrorReplyText(answer, failure), failure);
}

Error ErrorWithCause(std::string text, const Error& cause) {
  // Wrap leaves a text without "%w" as it is; a "%w" that came from Jira's
  // words would be filled in, so such a text keeps the cause's kinds and
  // status by hand instead.
  if (text.find("%w") == std::string::npos) return Error::Wrap(text, cause);
  const ErrorKind kind = cause.Is(ErrorKind::kUnknownOutcome) ? ErrorKind::kUnknownOutcome
                         : cause.Is(ErrorKind::kTimeout)      ? ErrorKind::kTimeout
                                                              : ErrorKind::kOther;
  return Error(std::move(text), kind).WithHttpStatus(cause.HttpStatus());
}

// Jira's words (and a proxy's page) are outside text: they reach the log
// with their control characters escaped, on one line.
std::optional<std::string> JiraReason(const Answer& answer) {
  using tools::EscapeControls;
  if (answer.BodyUsedUp) return std::string(kReadFault);
  if (!isJson(answer)) {
    // An empty body adds nothing after the status line.
    if (answer.Body.empty()) return EscapeControls(answer.StatusLine);
    return EscapeControls(answer.StatusLine) + ": " + EscapeControls(answer.Body);
  }
  const auto reply = readErrorReply(answer.Body);
  if (!reply) return "could not parse JSON: " + EscapeControls(reply.error().Text());
  if (!reply->ErrorMessages.empty()) return EscapeControls(reply->ErrorMessages.front());
  if (!reply->Errors.empty()) {
    const auto& [key, value] = reply->Errors.front();
    return EscapeControls(key) + " - " + EscapeControls(value);
  }
  return std::nullopt;
}

std::string DescribeBody(const Answer& answer) {
  if (answer.Body.empty()) return "an empty body";
  constexpr std::size_t kExcerpt = 120;
  std::string excerpt;
  bool blank = false;
  std::size_t i = 0;
  for (; i < answer.Body.size() && excerpt.size() < kExcerpt; ++i) {
    const auto c = static_cast<unsigned char>(answer.Body[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !excerpt.empty();
      continue;
    }
    if (blank) excerpt += ' ';
    blank = false;
    excerpt += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  bool cut = i < answer.Body.size();
  // The excerpt as shown stays short: bytes that are not UTF-8 and control
  // characters are shown escaped (\xNN), up to four times their size.
  while (tools::EscapeControls(excerpt).size() > kExcerpt) {
    excerpt.pop_back();
    cut = true;
  }
  // Never end inside a UTF-8 sequence.
  std::size_t keep = excerpt.size();
  if (cut) {
    while (keep > 0 && (static_cast<unsigned char>(excerpt[keep - 1]) & 0xC0) == 0x80) --keep;
    if (keep > 0 && static_cast<unsigned char>(excerpt[keep - 1]) >= 0xC0) --keep;
    excerpt.resize(keep);
  }
  std::string type = answer.Header("Content-Type");
  if (type.empty()) type = "no content type";
  return tools::EscapeControls(type) + ", " + std::to_string(answer.Body.size()) +
         " bytes: " + tools::EscapeControls(excerpt) + (cut ? "…" : "");
}

bool SaysNoSuchUser(const Answer& answer, std::string_view login) {
  if (login.empty() || answer.BodyUsedUp) return false;
  auto parsed = ParseJsonReply(answer.Body);
  if (!parsed || !parsed->is_object()) return false;
  const auto messages = parsed->find("errorMessages");
  if (messages == parsed->end() || !messages->is_array()) return false;
  if (const auto errors = parsed->find("errors"); errors != parsed->end() && !errors->is_object()) return false;
  const std::string folded = tools::FoldCase(login);
  for (const auto& message : *messages) {
    if (message.is_string() && namesAsWord(tools::FoldCase(message.get<std::string>()), folded)) return true;
  }
  return false;
}

Status DecodeRecord(const std::string& body) {
  auto doc = ParseJsonReply(body);
  if (!doc) return Fail(Error::Wrap("decoding the answer: %w", std::move(doc.error())));
  if (!doc->is_object()) {
    return Fail(std::string("decoding the answer: expected a JSON object, got ") + doc->type_name());
  }
  return {};
}

}  // namespace staffsync::atlassian
