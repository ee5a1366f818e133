/*
 * Tests the mail composer. A Message is filled by SetFrom, AddTo, SetSubject, SetBody and
 * AddInlineFile, which record the first failure in Message::Failure, and RenderMessage turns it
 * into a multipart/related text using a given clock and boundary, so the output can be checked
 * byte for byte. Other tests cover how cid: references in the HTML become generated Content-IDs,
 * how unreferenced pictures are numbered, the random Message-ID and boundary formats, date
 * formatting, and media types by file name.
 */
#include "tools/email/letter/mime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tools/email/letter/media_types.hpp"

namespace staffsync::tools::email {
namespace {

// Friday 31 Jan 2025 09:15:02 at UTC+3; the rendered Date header reads "Fri, 31 Jan 2025 09:15:02
// +0300".
LocalTime Moment() {
  LocalTime t;
  t.year = 2025;
  t.month = 1;
  t.day = 31;
  t.hour = 9;
  t.minute = 15;
  t.second = 2;
  t.weekday = 5;
  t.utcOffsetSeconds = 3 * 3600;
  return t;
}

// b.png is referenced from the body, so it takes Content-Id number 1, and a.png, not referenced,
// takes 2. The quoted-printable body turns '=' into =3D and the trailing LF into CRLF. "AB"
// encodes to "QUI=", and 60 'z' bytes give 80 base64 characters, broken after 76.
TEST(Mime, RendersTheWholeMessage) {
  FixedClock clock(Moment());
  const std::string boundary(60, 'b');
  Message m;
  SetFrom(m, "HR <hr@example.com>");
  AddTo(m, "ivan@example.com");
  SetSubject(m, "Hello, Ivan");
  SetBody(m, "text/html", "<img src=\"cid:b.png\">=\n");
  m.Inlines.push_back({"a.png", "AB"});
  m.Inlines.push_back({"b.png", std::string(60, 'z')});
  m.MessageId = "<0123abcd@example.com>";

  // The base64 of 60 'z' bytes: 60 / 3 * 4 = 80 characters.
  const std::string z80 =
      "enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6";
  const std::string want =
      "MIME-Version: 1.0\r\n"
      "Date: Fri, 31 Jan 2025 09:15:02 +0300\r\n"
      "Message-ID: <0123abcd@example.com>\r\n"
      "From: \"HR\" <hr@example.com>\r\n"
      "To: <ivan@example.com>\r\n"
      "Subject: Hello, Ivan\r\n"
      "Content-Type: multipart/related;\r\n"
      " boundary=" + boundary + "\r\n"
      "\r\n"
      "--" + boundary + "\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "\r\n"
      "<img src=3D\"cid:20250131.091502.1@mail.0\">=3D\r\n"
      "\r\n--" + boundary + "\r\n"
      "Content-Disposition: inline;\r\n \tfilename=\"a.png\"\r\n"
      "Content-Id: <20250131.091502.2@mail.0>\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Type: image/png;\r\n \tname=\"a.png\"\r\n"
      "\r\n"
      "QUI="
      "\r\n--" + boundary + "\r\n"
      "Content-Disposition: inline;\r\n \tfilename=\"b.png\"\r\n"
      "Content-Id: <20250131.091502.1@mail.0>\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Type: image/png;\r\n \tname=\"b.png\"\r\n"
      "\r\n" +
      z80.substr(0, 76) + "\r\n" + z80.substr(76) +
      "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(RenderMessage(m, clock, boundary), want);
}

// 32 lowercase hex characters before the given domain, and two calls give different IDs.
TEST(Mime, MessageIdIsRandomAtTheSendersDomain) {
  auto first = NewMessageId("example.org");
  auto second = NewMessageId("example.org");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(std::regex_match(*first, std::regex("<[0-9a-f]{32}@example\\.org>"))) << *first;
  EXPECT_NE(*first, *second);
}

// An empty sender is not a failure: the From header is left out, while the empty Subject header is
// still written.
TEST(Mime, NoSenderMeansNoFromHeader) {
  FixedClock clock(Moment());
  Message m;
  SetFrom(m, "");
  AddTo(m, "ivan@example.com");
  EXPECT_FALSE(m.Failure.has_value());
  std::string out = RenderMessage(m, clock, std::string(60, 'b'));
  EXPECT_EQ(out.find("From:"), std::string::npos);
  EXPECT_NE(out.find("\r\nSubject: \r\n"), std::string::npos) << "empty subject still written";
}

// A reference is "cid:NAME" closed by a double quote. The attribute name plays no part, so
// SRC="cid:b.png" is rewritten and single-quoted text is not. Each new name takes the generator's
// next value and a repeat reuses it; the closing quote ends the name, so "logo" does not match
// "logo2".
TEST(Mime, ContentIdsFollowFirstReference) {
  struct Case {
    const char* label;
    std::string html;
    std::string want;
    std::map<std::string, int> ids;
  };
  const Case cases[] = {
      {"footer before welcome, repeated reference reuses the id",
       "<img src=\"cid:footer.png\"><a href=\"cid:welcome.png\">x</a><img src=\"cid:footer.png\">",
       "<img src=\"cid:F1\"><a href=\"cid:F2\">x</a><img src=\"cid:F1\">",
       {{"footer.png", 1}, {"welcome.png", 2}}},
      {"single quotes and capitals are not references; bare cid: text is still rewritten",
       "<img src='cid:a.png'><img SRC=\"cid:b.png\"><img src=\"cid:b.png\">",
       "<img src='cid:a.png'><img SRC=\"cid:F1\"><img src=\"cid:F1\">", {{"b.png", 1}}},
      {"a name that no picture has still gets an id", "<img src=\"cid:other.gif\">",
       "<img src=\"cid:F1\">", {{"other.gif", 1}}},
      {"a name that is a prefix of another does not eat it",
       "<img src=\"cid:logo\"><img src=\"cid:logo2\">", "<img src=\"cid:F1\"><img src=\"cid:F2\">",
       {{"logo", 1}, {"logo2", 2}}},
      {"empty name and reference broken by a line end are not references",
       "<img src=\"cid:\"><img src=\"cid:a.png\n\">", "<img src=\"cid:\"><img src=\"cid:a.png\n\">",
       {}},
  };
  for (const Case& c : cases) {
    int n = 0;
    std::map<std::string, std::string> ids;
    std::string got = RewriteContentIds(c.html, ids, [&] { return "F" + std::to_string(++n); });
    EXPECT_EQ(got, c.want) << c.label;
    std::map<std::string, int> numbers;
    // Strips the leading "F" so the ids compare as numbers: "F2" gives 2.
    for (const auto& [name, id] : ids) numbers[name] = std::stoi(id.substr(1));
    EXPECT_EQ(numbers, c.ids) << c.label;
  }
}

// footer.png is referenced, so it takes 1; the unreferenced welcome.png and quote.png then take 2
// and 3 in the order they were attached.
TEST(Mime, PicturesNotReferencedTakeTheNextNumbersInAttachOrder) {
  FixedClock clock(Moment());
  Message m;
  SetBody(m, "text/html", "<img src=\"cid:footer.png\">");
  for (const char* name : {"welcome.png", "quote.png", "footer.png"}) m.Inlines.push_back({name, "x"});
  std::string out = RenderMessage(m, clock, std::string(60, 'b'));
  std::regex idOf(R"re(filename="([a-z]+\.png)"\r\nContent-Id: <20250131\.091502\.(\d)@mail\.0>)re");
  std::string numbers;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), idOf); it != std::sregex_iterator(); ++it) {
    numbers += (*it)[1].str() + "=" + (*it)[2].str() + " ";
  }
  EXPECT_EQ(numbers, "welcome.png=2 quote.png=3 footer.png=1 ");
}

// Once a step fails, the later steps do nothing. The bad From's error is kept over AddTo's, and
// the existing picture is never read.
TEST(Mime, FirstCompositionFailureWinsAndStopsLaterSteps) {
  const std::string dir = ::testing::TempDir();
  const std::string present = dir + "/mime_test_present.png";
  std::ofstream(present) << "png";

  Message badFrom;
  SetFrom(badFrom, "hr at example.com");
  AddTo(badFrom, "also bad");
  AddInlineFile(badFrom, present);
  ASSERT_TRUE(badFrom.Failure.has_value());
  EXPECT_EQ(badFrom.Failure->Text(),
            "Mail Error: the address has no @; Header: [From] Address: [hr at example.com]");
  EXPECT_TRUE(badFrom.Inlines.empty()) << "a picture was read after the failure";

  // An address from the staff file reaches the log on one line.
  Message forged;
  // The newline and ESC come out as the text \n and \x1b in the failure message, so the forged log
  // prefix stays on the one line.
  AddTo(forged, "a\n[USERS][Ошибка] x\x1b[2J");
  ASSERT_TRUE(forged.Failure.has_value());
  EXPECT_EQ(forged.Failure->Text().find_first_of("\n\x1b"), std::string::npos) << forged.Failure->Text();
  EXPECT_NE(forged.Failure->Text().find("Address: [a\\n[USERS][Ошибка] x\\x1b[2J]"), std::string::npos)
      << forged.Failure->Text();

  // The second file is missing, so the third AddInlineFile is skipped after the failure. Only the
  // first picture is kept, under its base name.
  Message missing;
  AddInlineFile(missing, present);
  AddInlineFile(missing, dir + "/mime_test_absent.png");
  AddInlineFile(missing, present);
  ASSERT_TRUE(missing.Failure.has_value());
  EXPECT_EQ(missing.Failure->Text(), "Mail Error: Failed to add file with following error: open " + dir +
                                       "/mime_test_absent.png: no such file or directory");
  ASSERT_EQ(missing.Inlines.size(), 1u);
  EXPECT_EQ(missing.Inlines[0].Name, "mime_test_present.png");

  // An empty recipient is skipped without a failure.
  Message noRecipient;
  AddTo(noRecipient, "");
  EXPECT_FALSE(noRecipient.Failure.has_value());
  EXPECT_TRUE(noRecipient.To.empty());
}

// An offset of -(3 h 30 min) prints as "-0330". ContentId puts its number after the date and time
// unpadded, e.g. 12. A boundary is 60 lowercase hex characters.
TEST(Mime, DateAndBoundary) {
  LocalTime t = Moment();
  t.day = 3;
  t.month = 2;
  t.weekday = 1;
  t.utcOffsetSeconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(FormatDate(t), "Mon, 03 Feb 2025 09:15:02 -0330");
  EXPECT_EQ(ContentId(t, 12), "20250203.091502.12@mail.0");

  auto a = NewBoundary();
  auto b = NewBoundary();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{60}"))) << *a;
  EXPECT_NE(*a, *b);
}

// Extensions match in any case (PHOTO.JPG). A dot only in a folder name, as in "dir.d/file", or no
// extension gives application/octet-stream, and .htm carries a charset.
TEST(Mime, MediaTypes) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"welcome.png", "image/png"},      {"PHOTO.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},          {"anim.gif", "image/gif"},
      {"logo.svg", "image/svg+xml"},     {"pic.webp", "image/webp"},
      {"doc.pdf", "application/pdf"},    {"page.htm", "text/html; charset=utf-8"},
      {"noext", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaTypeForFile(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace staffsync::tools::email
