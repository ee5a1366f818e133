// Media types of attached files, by file-name extension.
#pragma once

#include <string_view>

namespace staffsync::tools::email {

// The media type for `fileName`'s extension, matched without regard to case
// ("welcome.png" -> "image/png"); "application/octet-stream" when the name
// has no extension or one missing from the table.
std::string_view MediaTypeForFile(std::string_view fileName);

}  // namespace staffsync::tools::email
