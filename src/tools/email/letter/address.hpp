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
// ASCII only. Control characters (CR and LF included) are refused anywhere,
// so a parsed address is safe to put in a header or an SMTP command. On
// failure the error text is the reason alone ("the address has no @").
[[nodiscard]] Result<Mailbox> ParseMailbox(std::string_view text);

// The header form: "<addr>", "\"Name\" <addr>", or, for a name outside
// ASCII, Q encoded-words of at most 75 characters separated by spaces and
// followed by " <addr>". `firstLineUsed` is the number of columns that the
// header's name takes before the value ("From: " is 6), so that the first
// encoded-word fits the first line.
std::string FormatMailbox(const Mailbox& mailbox, std::size_t firstLineUsed = 0);

}  // namespace staffsync::tools::email
