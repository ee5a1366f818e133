// The bytes of a YAML configuration file turned into the text of its first
// document, ready for the YAML reader.
#pragma once

#include <string>
#include <string_view>

#include "tools/error.hpp"

namespace staffsync::main {

// Decodes `bytes`: UTF-16 (big or little endian) when they begin with its
// byte-order mark, else UTF-8 (a UTF-8 byte-order mark is dropped). Fails with
// an error beginning "yaml: " on malformed UTF-16.
Result<std::string> decodeYAMLStream(std::string_view bytes);

// The part of the UTF-8 `text` that holds its first document: everything up
// to the line that ends it ("..." or the next "---" at the start of a line).
// The rest of the stream is never handed to the reader, so a later document
// can neither fail nor slow the load.
std::string_view firstYAMLDocument(std::string_view text);

}  // namespace staffsync::main
