#include "main/option_values.hpp"

#include <charconv>

#include "tools/text.hpp"

namespace staffsync::main {

using tools::Quote;

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void appendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Lower case for the alphabets the users of this tool type: ASCII, Latin-1
// and Cyrillic. Other characters are kept.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t r = 0;
    std::size_t len = tools::DecodeRune(s, r);
    if (len == 0) {
      out.push_back(s[0]);
      len = 1;
    } else {
      if (r >= 'A' && r <= 'Z') r += 0x20;
      else if (r >= 0xC0 && r <= 0xDE && r != 0xD7) r += 0x20;
      else if (r >= 0x410 && r <= 0x42F) r += 0x20;
      else if (r >= 0x400 && r <= 0x40F) r += 0x50;
      appendRune(out, r);
    }
    s.remove_prefix(len);
  }
  return out;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, std::string> ParseFlag(std::string_view value) {
  for (std::string_view yes : {"true", "1", "yes"}) {
    if (equalsFold(value, yes)) return true;
  }
  for (std::string_view no : {"false", "0", "no"}) {
    if (equalsFold(value, no)) return false;
  }
  return std::unexpected("bool value must be true, 1, yes, false, 0 or no but got " +
                         Quote(toLower(value)));
}

std::expected<std::int64_t, std::string> ParseInteger(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes the minus itself (so that the lowest value fits) but not
  // a plus; it must consume every character.
  std::string_view number = negative ? value : digits;
  std::int64_t out = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, out, 10);
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || ec != std::errc() || ptr != end) {
    return std::unexpected("expected a valid 64 bit int but got " + Quote(value));
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> ParseMapEntries(
    std::string_view value) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (value.empty()) return entries;
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      if (value[i + 1] != ';') pieces.back().push_back('\\');
      pieces.back().push_back(value[++i]);
    } else if (value[i] == ';') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(value[i]);
    }
  }
  for (const std::string& piece : pieces) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      return std::unexpected("expected \"<key>=<value>\" but got " + Quote(piece));
    }
    entries.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return entries;
}

std::expected<void, std::string> StoreValue(const OptionDef& option, std::string_view value,
                                            config::Cli& cli) {
  FieldRef field = option.field ? option.field(cli) : FieldRef{};
  switch (option.kind) {
    case OptionKind::Flag: {
      auto flag = ParseFlag(value);
      if (!flag) return std::unexpected(flag.error());
      if (auto* p = std::get_if<bool*>(&field)) **p = *flag;
      return {};
    }
    case OptionKind::Integer: {
      auto number = ParseInteger(value);
      if (!number) return std::unexpected(number.error());
      if (auto* p = std::get_if<std::int64_t*>(&field)) **p = *number;
      return {};
    }
    case OptionKind::Map: {
      auto entries = ParseMapEntries(value);
      if (!entries) return std::unexpected(entries.error());
      if (auto* p = std::get_if<std::map<std::string, std::string>*>(&field)) {
        for (auto& [k, v] : *entries) (**p)[k] = v;
      }
      return {};
    }
    case OptionKind::Text:
      if (auto* p = std::get_if<std::string*>(&field)) **p = std::string(value);
      return {};
  }
  return {};
}

}  // namespace staffsync::main
