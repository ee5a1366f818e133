// Quoted-printable content transfer encoding (RFC 2045, section 6.7).
#pragma once

#include <string>
#include <string_view>

namespace staffsync::tools::email {

// Encodes `text` for a text body part. Every line end of the input (LF or
// CR LF) becomes a CR LF hard break; encoded lines hold at most 76 characters,
// longer ones are split with "=" CR LF soft breaks that never cut an escape.
// Escaped as "=XX" (uppercase hex): "=", bytes outside printable ASCII (a lone
// CR, controls, and every byte of a non-ASCII character), and a space or tab
// that ends a line or the text. Returns the encoded text; never fails.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace staffsync::tools::email
