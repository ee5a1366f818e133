// A single RFC 5322 mailbox: a bare address ("hr@example.com"), or a display
// name and an address in angle brackets ("Отдел кадров <hr@example.com>",
// "\"Doe, John\" <john@example.com>").
#pragma once

#include <string>
#include <string_view>

#include "tools/error.hpp"

namespace staffsync::tools::email {

struct Mailbox {
  std::string Name;     // display name, unquoted; empty when none was written
  std::string Address;  // local-part@domain as written (a quoted local part keeps its quotes)
};

// Parses one mailbox. The display name may hold UTF-8 text; the address is
// ASCII only. Control characters (CR and LF included) are refused anywhere
// but for tabs between the words of the display name, so a parsed address is
// safe to put in a header or an SMTP command. The address keeps to what SMTP
// carries: a local part of at most 64 characters, at most 254 in all. On
// failure the error text is the reason alone ("the address has no @", "the
// part before @ is longer than 64 characters", "the address is longer than
// 254 characters").
[[nodiscard]] Result<Mailbox> ParseMailbox(std::string_view text);

// The domain of a parsed address: what follows the "@" that ends the local
// part (a quoted local part may hold "@" itself, and so may a domain
// literal); empty when there is no "@".
std::string_view DomainOf(std::string_view address);

// The header form: "<addr>", "\"Name\" <addr>", or, for a name outside
// ASCII, Q encoded-words of at most 75 characters separated by spaces and
// followed by " <addr>". `firstLineUsed` is the number of columns that the
// header's name takes before the value ("From: " is 6), so that the first
// encoded-word fits the first line. An ASCII name with a word too long for a
// line of mail (kMaxLineLength) is written as encoded-words too, so that
// FormatHeader keeps every line of a parsed mailbox within that length.
std::string FormatMailbox(const Mailbox& mailbox, std::size_t firstLineUsed = 0);

}  // namespace staffsync::tools::email
