// Folding a failed Jira answer into one error text, with the input as the
// body of a JSON answer (of an HTML one when it starts with "<"):
// never a crash, the text always holds the failure it folds, and the short
// description of a body stays short.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "atlassian/connection.hpp"
#include "atlassian/error_reply.hpp"
#include "fuzz_support.hpp"

using namespace staffsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Error failure("request failed. Status code: 500");
  atlassian::Answer answer;
  answer.Status = 500;
  answer.StatusLine = "500 Internal Server Error";
  bool html = size > 0 && data[0] == '<';
  answer.Headers = {{"Content-Type", html ? "text/html;charset=UTF-8"
                                          : "application/json;charset=UTF-8"}};
  answer.Body = std::string(fuzz::AsText(data, size));

  std::string text = atlassian::ErrorReplyText(answer, failure);
  fuzz::Check(text.find(failure.Text()) != std::string::npos, "failure text lost", text);
  // What create and update failures append is what the folding carries.
  if (const auto reason = atlassian::JiraReason(answer)) {
    fuzz::Check(text.find(*reason) != std::string::npos, "Jira's reason lost", text);
  }
  (void)atlassian::DecodeRecord(answer.Body);
  // The same text with the failure kept as its cause, whatever the body
  // holds ("%w" included).
  const Error folded = atlassian::FoldedError(answer, failure);
  fuzz::Check(folded.Text() == text, "folded error differs from its text", folded.Text());
  // A failure shows a short excerpt of a body, never the whole of a long one.
  const std::string described = atlassian::DescribeBody(answer);
  fuzz::Check(described.size() <= 200, "body description not bounded", described);

  answer.BodyUsedUp = true;
  (void)atlassian::ErrorReplyText(answer, failure);
  return 0;
}
