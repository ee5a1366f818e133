// Base64 with the standard alphabet and padding (RFC 4648), for the picture
// parts and the SMTP authentication exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace staffsync::tools::email {

// One unbroken line of base64.
std::string Base64Encode(std::string_view bytes);

// The base64 text broken into lines of exactly `width` characters joined by
// CR LF; the last line may be shorter and has no line end after it.
std::string Base64EncodeLines(std::string_view bytes, std::size_t width = 76);

// The decoded bytes, or nullopt when `text` is not valid padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace staffsync::tools::email
