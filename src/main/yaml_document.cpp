#include "main/yaml_document.hpp"

#include <cstdint>

namespace staffsync::main {
namespace {

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Result<std::string> decodeUTF16(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return Fail("yaml: invalid UTF-16: incomplete character at the end of the stream");
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    return (std::uint32_t{hi} << 8) | lo;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return Fail("yaml: invalid UTF-16: unexpected low surrogate");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return Fail("yaml: invalid UTF-16: high surrogate without its low surrogate");
      std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return Fail("yaml: invalid UTF-16: high surrogate without its low surrogate");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendUTF8(out, u);
  }
  return out;
}

// A document marker ("---" or "...") stands at the start of a line and is
// followed by white space or the end of the line.
bool isMarker(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return false;
  return line.size() == marker.size() || line[marker.size()] == ' ' || line[marker.size()] == '\t';
}

bool isBlankOrComment(std::string_view line) {
  auto first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

Result<std::string> decodeYAMLStream(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return decodeUTF16(bytes.substr(2), /*bigEndian=*/true);
  if (bytes.starts_with("\xFF\xFE")) return decodeUTF16(bytes.substr(2), /*bigEndian=*/false);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

std::string_view firstYAMLDocument(std::string_view text) {
  // Before the document starts, blank lines, comments, directives and one
  // "---" may stand; after it starts, a marker at the start of a line ends it.
  bool started = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (isMarker(line, "---")) {
      if (started) return text.substr(0, pos);
      started = true;
    } else if (isMarker(line, "...")) {
      if (started) return text.substr(0, pos);
    } else if (!started && !isBlankOrComment(line) && !line.starts_with('%')) {
      started = true;
    }
    pos = next;
  }
  return text;
}

}  // namespace staffsync::main
