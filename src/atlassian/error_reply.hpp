// Folding a failed exchange into one error text that carries Jira's own
// message, and the decoding of an expected record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "atlassian/connection.hpp"

namespace staffsync::atlassian {

// `failure` is the failure of SendRequest, F its text. Without an answer:
// "No response returned: F". With a JSON answer (Content-Type beginning with
// "application/json"): the first "errorMessages" entry, else one "errors"
// entry as "key - value", followed by ": F"; F alone when both are empty;
// "F: could not parse JSON: <fault>" when the body is not a Jira error reply.
// Any other answer: "<status line>: <whole body>: F", or "<status line>: F"
// when the body is empty (F alone when F names that status line already). A body already used up by decoding gives
// "F: <read fault>".
std::string ErrorReplyText(const std::optional<Answer>& answer, const Error& failure);

// ErrorReplyText as an error: that text, with `failure` kept as its cause,
// so that its kinds and HTTP status are still found.
[[nodiscard]] Error FoldedError(const std::optional<Answer>& answer, const Error& failure);

// An error whose text is `text` and whose cause is `cause` (its kinds and
// HTTP status found through it), for texts composed around a cause's text.
[[nodiscard]] Error ErrorWithCause(std::string text, const Error& cause);

// What an answer says of its failure, as ErrorReplyText folds it in: Jira's
// first message, "key - value", "could not parse JSON: <fault>", the reading
// fault of a body used up, or "<status line>: <whole body>"; none for a JSON
// reply with neither key filled. A non-JSON answer with an empty body gives
// its status line alone.
std::optional<std::string> JiraReason(const Answer& answer);

// A short, bounded description of an answer's body for a failure text: "an
// empty body", or "<content type>, <size> bytes: <first 120 bytes, blanks
// collapsed>…".
std::string DescribeBody(const Answer& answer);

// Whether `answer` is Jira's own reply for an unknown user: a JSON error
// reply (an object whose "errorMessages" is a list of texts, "errors" an
// object when present) with a message that names `login` as a word of its
// own ("The user named 'X' does not exist"), compared as Jira compares names.
// Jira words its messages in the calling account's language, so the words
// around the name are not read. An empty login is never named.
bool SaysNoSuchUser(const Answer& answer, std::string_view login);

// Checks that `body` is one JSON object; the error names the decoding fault.
[[nodiscard]] Status DecodeRecord(const std::string& body);

}  // namespace staffsync::atlassian
