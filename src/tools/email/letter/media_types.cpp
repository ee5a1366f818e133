/*
 * Maps a file name to a media type through a fixed table of 16 extensions. Folders are cut off
 * first, the text after the last dot is lowercased and looked up, and anything unmatched gets the
 * generic binary type.
 */
#include "tools/email/letter/media_types.hpp"

#include <array>
#include <string>
#include <utility>

#include "tools/text.hpp"

namespace staffsync::tools::email {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"json", "application/json"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string_view MediaTypeForFile(std::string_view fileName) {
  std::size_t slash = fileName.find_last_of('/');
  // Cutting the folders first keeps a dot in a folder name, as in "img.v2/logo", from being read
  // as the extension.
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  // The last dot decides: "pic.old.PNG" gives "png", while "file." gives an empty extension that
  // matches no entry.
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = LowerASCII(fileName.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace staffsync::tools::email
