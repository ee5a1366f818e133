// Folding a failed exchange into one error text.
#include <gtest/gtest.h>

#include "atlassian/error_reply.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

// The failure text every case folds into, passed as Error(F).
const std::string F = "request failed. Please analyze the request body for more details. Status code: 400";

// The status is read from the first three characters of the status line, so the line must start
// with three digits or stol throws. A Content-Type header is added only when a type is given.
Answer answer(std::string contentType, std::string body, std::string statusLine = "400 Bad Request") {
  Answer a;
  a.Status = std::stol(statusLine.substr(0, 3));
  a.StatusLine = std::move(statusLine);
  if (!contentType.empty()) a.Headers.emplace_back("Content-Type", std::move(contentType));
  a.Body = std::move(body);
  return a;
}

TEST(ErrorReply, Folding) {
  struct Case {
    const char* label;
    std::optional<Answer> reply;
    std::string text;
  };
  const std::string html = "<html><body><h1>Bad gateway</h1></body></html>";
  // A proxy's or Jira's full error page runs far past any read buffer.
  std::string longPage = "<html><body>";
  while (longPage.size() < 10 * 1024) longPage += "<p>Jira is being upgraded; please come back later.</p>\n";
  longPage += "</body></html>";
  // An answer whose body was already consumed is flagged so; folding must not try to read it.
  Answer usedUp = answer("application/json", "");
  usedUp.BodyUsedUp = true;
  // The helper adds no header here, and the type is added under a lower-case name so the match on
  // the header name is shown to ignore case.
  Answer lowerCaseHeader = answer("", R"({"errorMessages":["m"]})");
  lowerCaseHeader.Headers.emplace_back("content-type", "application/json");
  // A JSON reply contributes its first message, or one "name - value" errors entry, ahead of F.
  // Any other type contributes its status line and body. A JSON body that cannot be read appends
  // the parse error after F. Control bytes in any outside text are written escaped, and an empty
  // body adds no separator.
  const Case cases[] = {
      {"no answer", std::nullopt, "No response returned: " + F},
      {"first of errorMessages",
       answer("application/json;charset=UTF-8", R"({"errorMessages":["first","second"],"errors":{"a":"b"}})"),
       "first: " + F},
      {"one errors entry", answer("application/json", R"({"errorMessages":[],"errors":{"username":"taken"}})"),
       "username - taken: " + F},
      {"both empty", answer("application/json", R"({"errorMessages":[],"errors":{}})"), F},
      {"both missing", answer("application/json", R"({"other":1})"), F},
      {"both null", answer("application/json", R"({"errorMessages":null,"errors":null})"), F},
      {"header name in any case", lowerCaseHeader, "m: " + F},
      {"JSON type, HTML body", answer("application/json", html),
       F + ": could not parse JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
           "literal; last read: '<'"},
      {"JSON type, empty body", answer("application/json", ""),
       F + ": could not parse JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
           "end of input; expected '[', '{', or a literal"},
      {"errorMessages of the wrong type", answer("application/json", R"({"errorMessages":"x"})"),
       F + ": could not parse JSON: cannot read a string as \"errorMessages\""},
      {"HTML page", answer("text/html;charset=UTF-8", html, "502 Bad Gateway"), "502 Bad Gateway: " + html + ": " + F},
      // Folded whole, on one line: its line feeds are written escaped.
      {"HTML page over 10 KiB", answer("text/html", longPage, "503 Service Unavailable"),
       "503 Service Unavailable: " + tools::ReplaceAll(longPage, "\n", "\\n") + ": " + F},
      // Jira's words and a proxy's page are outside text: no line of their
      // own, no escape sequence for the terminal.
      {"a message that forges a log line",
       answer("application/json", R"({"errorMessages":["x\n[USERS][Ошибка] forged \u001b[2J \u202eevil"]})"),
       "x\\n[USERS][Ошибка] forged \\x1b[2J \\u202eevil: " + F},
      {"an errors entry with controls", answer("application/json", R"({"errors":{"user\rname":"ta\u0007ken"}})"),
       "user\\rname - ta\\x07ken: " + F},
      {"a page with an escape sequence", answer("text/plain", "busy\x1b]0;owned\x07\r\n", "503 Service Unavailable"),
       "503 Service Unavailable: busy\\x1b]0;owned\\x07\\r\\n: " + F},
      {"an empty first message", answer("application/json", R"({"errorMessages":[""]})"), ": " + F},
      {"no content type", answer("", "plain", "404 Not Found"), "404 Not Found: plain: " + F},
      {"empty body: no dangling separator", answer("text/html", "", "302 Found"), "302 Found: " + F},
      {"empty body, no content type", answer("", "", "502 Bad Gateway"), "502 Bad Gateway: " + F},
      {"JSON body, other type", answer("text/plain", R"({"errorMessages":["m"]})", "400 Bad Request"),
       "400 Bad Request: {\"errorMessages\":[\"m\"]}: " + F},
      {"type compared exactly", answer("Application/JSON", R"({"errorMessages":["m"]})", "400 Bad Request"),
       "400 Bad Request: {\"errorMessages\":[\"m\"]}: " + F},
      {"body used up by decoding", usedUp, F + ": the answer's body was already read"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorReplyText(c.reply, Error(F)), c.text) << c.label;
  const std::string refused = "GET https://j/x: the site answered 302 Found with a redirect to http://j/x; ...";
  // When the failure text already names the status, as a refused redirect does, an empty reply
  // leaves that text unchanged instead of prefixing the status line again.
  EXPECT_EQ(ErrorReplyText(answer("", "", "302 Found"), Error(refused)), refused) << "no status line twice";
}

// What create and update failures append after their own text.
TEST(ErrorReply, JirasReasonAlone) {
  struct Case {
    const char* label;
    Answer reply;
    std::optional<std::string> reason;
  };
  Answer usedUp = answer("application/json", "{}");
  usedUp.BodyUsedUp = true;
  const Case cases[] = {
      {"message", answer("application/json", R"({"errorMessages":["Cannot add user"],"errors":{}})"),
       "Cannot add user"},
      {"field", answer("application/json", R"({"errors":{"email":"You must specify a valid email address."}})"),
       "email - You must specify a valid email address."},
      {"nothing said", answer("application/json", R"({"errorMessages":[],"errors":{}})"), std::nullopt},
      {"not JSON", answer("application/json", "oops"),
       "could not parse JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: 'o'"},
      {"page", answer("text/html", "<h1>x</h1>", "502 Bad Gateway"), "502 Bad Gateway: <h1>x</h1>"},
      {"empty page", answer("text/html", "", "302 Found"), "302 Found"},
      {"used up", usedUp, "the answer's body was already read"},
  };
  // JiraReason gives only the reason part, with no F after it. It is nullopt only when JSON says
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(JiraReason(c.reply), c.reason) << c.label;
}

TEST(ErrorReply, SeveralErrorsEntriesFoldToExactlyOne) {
  const std::string text =
      ErrorReplyText(answer("application/json", R"({"errors":{"email":"bad","username":"taken"}})"), Error(F));
  // Which of two errors entries is chosen is not fixed, so either one is accepted.
  EXPECT_TRUE(text == "email - bad: " + F || text == "username - taken: " + F) << text;
}

TEST(ErrorReply, FoldedErrorKeepsTheFailureAsItsCause) {
  // The failure carries a kind and a status, which the folded error must keep.
  const Error failure = Error(F, ErrorKind::kTimeout).WithHttpStatus(400);
  const Error folded = FoldedError(answer("application/json", R"({"errorMessages":["100%w sure"]})"), failure);
  // The "%w" in the message is kept literally: Jira's words are not read as a format.
  EXPECT_EQ(folded.Text(), "100%w sure: " + F) << "a \"%w\" in Jira's words stays as it is";
  EXPECT_TRUE(folded.Is(ErrorKind::kTimeout));
  EXPECT_EQ(folded.HttpStatus(), 400);
  const Error plain = FoldedError(answer("application/json", R"({"errorMessages":["m"]})"), failure);
  EXPECT_EQ(plain.Text(), "m: " + F);
  ASSERT_NE(plain.Cause(), nullptr);
  EXPECT_EQ(plain.Cause()->Text(), F);
}

// What a failure shows of a body that is not the record it should be.
TEST(ErrorReply, DescribeBodyIsShortAndBounded) {
  struct Case {
    const char* label;
    Answer reply;
    std::string text;
  };
  // "Ж" takes two bytes in UTF-8, so the loop stops at exactly 400 bytes.
  std::string cyrillic;
  while (cyrillic.size() < 400) cyrillic += "Ж";
  const Case cases[] = {
      {"empty", answer("text/html", "", "200 OK"), "an empty body"},
      {"blanks collapsed", answer("text/html", "<p>\n\n  a\tb  </p>\n", "200 OK"),
       "text/html, 17 bytes: <p> a b </p>"},
      {"no content type", answer("", "ok", "200 OK"), "no content type, 2 bytes: ok"},
      {"control characters", answer("text/plain", std::string("a\x01\x7f" "b"), "200 OK"), "text/plain, 4 bytes: a??b"},
      {"cut at a character's end", answer("text/plain", cyrillic, "200 OK"),
       "text/plain, 400 bytes: " + cyrillic.substr(0, 118) + "…"},
      // Shown as \xf1 each: the excerpt is cut to what fits when escaped,
      // and never ends on a byte that would start a sequence.
      {"bytes that are not UTF-8, cut as shown", answer("text/html", std::string(70, '\xf1') + "end", "200 OK"),
       "text/html, 73 bytes: " + [] {
         std::string shown;
         // 29 escapes of four characters each, 116 characters shown, followed by the ellipsis.
         for (int k = 0; k < 29; ++k) shown += "\\xf1";
         return shown;
       }() + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeBody(c.reply), c.text) << c.label;
}

TEST(DecodeRecord, OnlyAJsonObjectIsARecord) {
  struct Case {
    const char* label;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"name":"g"})", true},
      {"object with blank after", "{}\n", true},
      {"array", "[]", false},
      {"null", "null", false},
      {"empty", "", false},
      {"HTML", "<html></html>", false},
      {"truncated", R"({"name":)", false},
  };
  for (const auto& c : cases) {
    // Only a JSON object decodes. An array, null, an empty or truncated body, or HTML all fail
    // with an error beginning "decoding the answer: ".
    const auto record = DecodeRecord(c.body);
    EXPECT_EQ(record.has_value(), c.ok) << c.label;
    if (!record) {
      EXPECT_TRUE(record.error().Text().starts_with("decoding the answer: ")) << c.label << ": " << record.error().Text();
    }
  }
}

}  // namespace
}  // namespace staffsync::atlassian
