// The MIME composer of the welcome mail: a multipart/related message with an
// HTML letter (quoted-printable) and pictures carried inline (base64).
//
// Build a Message with the Set/Add functions in the order sender, recipient,
// subject, body, files; each one does nothing once an earlier one has failed,
// and the first failure stays in Message::Failure. RenderMessage writes the
// finished message with CR LF line ends.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clock.hpp"
#include "tools/email/letter/address.hpp"
#include "tools/error.hpp"

namespace staffsync::tools::email {

struct InlineFile {
  std::string Name;     // file name without folders, as the letter refers to it
  std::string Content;  // the file's bytes
};

struct Message {
  std::optional<Mailbox> From;  // none: no From header, empty envelope sender
  std::vector<Mailbox> To;
  std::string Subject;
  std::string ContentType = "text/html";
  std::string Body;
  std::vector<InlineFile> Inlines;
  std::string MessageId;  // "<unique@domain>"; empty: no Message-ID header
  std::optional<Error> Failure;  // the first composition failure
};

// An empty (or blank) `text` sets no sender. A text that does not parse
// records "Mail Error: <reason>; Header: [From] Address: [<text>]".
void SetFrom(Message& message, std::string_view text);
// As SetFrom for the "To" header; an empty text adds no recipient.
void AddTo(Message& message, std::string_view text);
void SetSubject(Message& message, std::string_view subject);
void SetBody(Message& message, std::string_view contentType, std::string body);
// Reads the file at `path` whole and attaches it under its base name. A
// failure records "Mail Error: Failed to add file with following error: <fs error>".
void AddInlineFile(Message& message, const std::string& path);

// 60 lowercase hexadecimal digits from 30 bytes of the secure random source.
[[nodiscard]] Result<std::string> NewBoundary();

// "<32 lowercase hexadecimal digits@domain>": 16 bytes of the secure random
// source, unique for every message.
[[nodiscard]] Result<std::string> NewMessageId(std::string_view domain);

// "YYYYMMDD.HHMMSS.N@mail.0" for the moment `t` and sequence number `n`.
std::string ContentId(const LocalTime& t, int n);

// Rewrites the letter's picture references. Every src="cid:NAME" or
// href="cid:NAME" (lower case, double quotes, NAME on the same line) gives
// NAME a content id in order of first reference (made by `nextId`); then
// every "cid:NAME" in the text is replaced by "cid:<id>", the longest known
// name winning where names overlap. `ids` receives the ids by name.
std::string RewriteContentIds(std::string_view html, std::map<std::string, std::string>& ids,
                              const std::function<std::string()>& nextId);

// "Fri, 31 Jan 2025 09:15:02 +0300".
std::string FormatDate(const LocalTime& t);

// The whole message: six headers (seven with a Message-ID), then the
// multipart/related body. Content
// ids and the Date read `clock`; `boundary` separates the parts.
std::string RenderMessage(const Message& message, const Clock& clock, std::string_view boundary);

}  // namespace staffsync::tools::email
