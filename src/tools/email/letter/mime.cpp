/*
 * Composes the welcome message. The Set and Add functions fill a Message, and each does nothing
 * once Failure holds, so the first error survives. RenderMessage rewrites the letter's cid
 * references, gives each inline file a content id, writes the headers through FormatHeader, and
 * then writes the multipart/related body: the letter as quoted-printable and each file as base64.
 * Boundaries and Message-IDs are hexadecimal text from OpenSSL's RAND_bytes.
 */
#include "tools/email/letter/mime.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "tools/email/letter/ascii.hpp"
#include "tools/email/letter/base64.hpp"
#include "tools/email/letter/header_encoding.hpp"
#include "tools/email/letter/media_types.hpp"
#include "tools/email/letter/quoted_printable.hpp"
#include "tools/files/files.hpp"
#include "tools/text.hpp"

namespace staffsync::tools::email {

namespace {

// An empty text counts as blank as well, so it sets no address.
bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The address comes from the staff file: it reaches the log with its
// control characters escaped.
Error addressError(const Error& reason, std::string_view header, std::string_view text) {
  return Error(fmt::format("Mail Error: {}; Header: [{}] Address: [{}]", EscapeControls(reason.Text()), header,
                           EscapeControls(text)));
}

// The mailbox written in `text` for the header `header`; none for a blank
// text, after an earlier failure, or when it does not parse (recorded).
std::optional<Mailbox> headerAddress(Message& message, std::string_view header, std::string_view text) {
  // Checking Failure first means a later address after a failure is never parsed and never
  // replaces the recorded error.
  if (message.Failure || isBlank(text)) return std::nullopt;
  auto box = ParseMailbox(text);
  if (!box) {
    message.Failure = addressError(box.error(), header, text);
    return std::nullopt;
  }
  return std::move(*box);
}

// `bytes` bytes of the secure random source as lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // The size is cast to int for RAND_bytes; the callers here ask for 30 or 16 bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    return Fail("Mail Error: secure random source failed");
  }
  // Each byte gives two digits, so 30 bytes become 60 digits.
  return LowerHex(raw);
}

// Indexed from 0 = Sunday, the range FormatDate clamps to.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void SetFrom(Message& message, std::string_view text) {
  if (auto box = headerAddress(message, "From", text)) message.From = std::move(*box);
}

void AddTo(Message& message, std::string_view text) {
  if (auto box = headerAddress(message, "To", text)) message.To.push_back(std::move(*box));
}

void SetSubject(Message& message, std::string_view subject) {
  if (message.Failure) return;
  message.Subject = subject;
}

void SetBody(Message& message, std::string_view contentType, std::string body) {
  if (message.Failure) return;
  message.ContentType = contentType;
  message.Body = std::move(body);
}

void AddInlineFile(Message& message, const std::string& path) {
  if (message.Failure) return;
  auto content = tools::ReadWholeFile(path);
  if (!content) {
    message.Failure = Error::Wrap("Mail Error: Failed to add file with following error: %w",
                                std::move(content.error()));
    return;
  }
  // The base name is the one cid references in the letter must use: "pics/welcome.png" is stored
  // as "welcome.png", and a path with no slash is kept whole.
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  message.Inlines.push_back(InlineFile{std::move(name), std::move(*content)});
}

Result<std::string> NewBoundary() { return randomHex(30); }

Result<std::string> NewMessageId(std::string_view domain) {
  auto unique = randomHex(16);
  if (!unique) return std::unexpected(std::move(unique.error()));
  return fmt::format("<{}@{}>", *unique, domain);
}

std::string ContentId(const LocalTime& t, int n) {
  return fmt::format("{:04}{:02}{:02}.{:02}{:02}{:02}.{}@mail.0", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, n);
}

std::string FormatDate(const LocalTime& t) {
  // The sign is taken first and the offset then made positive: -16200 seconds gives "-" with
  // 16200/3600 = 4 hours and (16200 % 3600)/60 = 30 minutes, so "-0430".
  long offset = t.utcOffsetSeconds;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // A weekday or month out of range falls back to index 0 ("Sun", "Jan") and never reads outside
  // the arrays.
  int weekday = t.weekday >= 0 && t.weekday < 7 ? t.weekday : 0;
  int month = t.month >= 1 && t.month <= 12 ? t.month - 1 : 0;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kWeekdays[weekday], t.day,
                     kMonths[month], t.year, t.hour, t.minute, t.second, sign, offset / 3600,
                     (offset % 3600) / 60);
}

std::string RewriteContentIds(std::string_view html, std::map<std::string, std::string>& ids,
                              const std::function<std::string()>& nextId) {
  // Names referred to by src="cid:NAME" or href="cid:NAME", in order of first reference.
  std::size_t at = 0;
  while ((at = html.find("=\"cid:", at)) != std::string_view::npos) {
    // The search finds `="cid:` and then looks back at the attribute name in front of the `=`. The
    // 6 skipped characters are `="cid:`.
    bool src = at >= 3 && html.substr(at - 3, 3) == "src";
    bool href = at >= 4 && html.substr(at - 4, 4) == "href";
    std::size_t start = at + 6;
    // The search moves past this match even when it is rejected, so the loop always advances.
    at = start;
    if (!src && !href) continue;
    std::size_t end = html.find_first_of("\"\n", start);
    // A reference is skipped when its closing quote is missing, comes after a line end, or
    // encloses an empty name.
    if (end == std::string_view::npos || html[end] != '"' || end == start) continue;
    std::string name(html.substr(start, end - start));
    // Only a name's first reference calls nextId, so sequence numbers follow the order in which
    // names first appear.
    if (!ids.contains(name)) ids.emplace(name, nextId());
  }

  // One pass over the text: each "cid:" followed by a known name takes that
  // name's id; ids put in are never matched again.
  std::string out;
  out.reserve(html.size() + ids.size() * 32);
  std::size_t from = 0;
  at = 0;
  // This pass matches "cid:" anywhere, not only in src or href, but only when a name collected
  // above follows it.
  while ((at = html.find("cid:", at)) != std::string_view::npos) {
    std::string_view rest = html.substr(at + 4);
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& entry : ids) {
      // With "logo" and "logo.png" both known, "cid:logo.png" takes the id of "logo.png". Every
      // known name is checked at each occurrence.
      if (rest.starts_with(entry.first) && (!best || entry.first.size() > best->first.size())) {
        best = &entry;
      }
    }
    if (!best) {
      // An unknown name is left as written; the text is copied later from `from`.
      at += 4;
      continue;
    }
    // The output takes the text up to and including "cid:", then the id, while the input skips
    // past the name. Inserted ids sit only in `out` and are never searched.
    out.append(html.substr(from, at + 4 - from));
    out += best->second;
    at += 4 + best->first.size();
    from = at;
  }
  out.append(html.substr(from));
  return out;
}

std::string RenderMessage(const Message& message, const Clock& clock, std::string_view boundary) {
  int sequence = 0;
  // One counter serves both the letter's references and the unreferenced files. Each id reads the
  // clock anew, and the rising sequence number keeps the ids of one call distinct.
  auto nextId = [&] { return ContentId(clock.Now(), ++sequence); };
  std::map<std::string, std::string> ids;
  std::string letter = RewriteContentIds(message.Body, ids, nextId);
  std::vector<std::string> partIds;
  for (const InlineFile& file : message.Inlines) {
    auto known = ids.find(file.Name);
    // A file the letter names reuses the id its reference got. A file the letter never names still
    // gets a fresh id.
    partIds.push_back(known != ids.end() ? known->second : nextId());
  }

  std::string out;
  out += FormatHeader("MIME-Version", "1.0");
  out += FormatHeader("Date", FormatDate(clock.Now()));
  if (!message.MessageId.empty()) out += FormatHeader("Message-ID", message.MessageId);
  if (message.From) {
    // The 6 columns of "From: " are passed on for the first line of the mailbox's formatting.
    out += FormatHeader("From", FormatMailbox(*message.From, std::string_view("From: ").size()));
  }
  if (!message.To.empty()) {
    std::string to;
    for (const Mailbox& box : message.To) {
      if (!to.empty()) to += ", ";
      // Only the first mailbox shares the first line with "To: " (4 columns); later ones pass 0.
      to += FormatMailbox(box, to.empty() ? std::string_view("To: ").size() : 0);
    }
    out += FormatHeader("To", to);
  }
  out += FormatHeader("Subject", message.Subject);
  // The boundary is written without quotes, which suits the hex digits NewBoundary makes.
  out += FormatHeader("Content-Type", fmt::format("multipart/related; boundary={}", boundary));
  // The empty line ends the header block.
  out += "\r\n";

  out += fmt::format("--{}\r\n", boundary);
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += fmt::format("Content-Type: {}; charset=UTF-8\r\n\r\n", message.ContentType);
  // The rewritten letter is encoded, not message.Body, so its cid references carry the part ids.
  out += EncodeQuotedPrintable(letter);
  for (std::size_t i = 0; i < message.Inlines.size(); ++i) {
    const InlineFile& file = message.Inlines[i];
    std::string name = QuoteString(file.Name);
    out += fmt::format("\r\n--{}\r\n", boundary);
    // Both parameters are folded onto a continuation line that starts with a space and a tab.
    out += fmt::format("Content-Disposition: inline;\r\n \tfilename={}\r\n", name);
    // partIds[i] was filled in the same order as Inlines, so index i pairs each file with its id.
    out += fmt::format("Content-Id: <{}>\r\n", partIds[i]);
    out += "Content-Transfer-Encoding: base64\r\n";
    out += fmt::format("Content-Type: {};\r\n \tname={}\r\n\r\n", MediaTypeForFile(file.Name), name);
    out += Base64EncodeLines(file.Content);
  }
  // The trailing "--" closes the multipart body.
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

}  // namespace staffsync::tools::email
