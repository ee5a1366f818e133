/*
 * Converts option text into the fields of config::Cli. StoreValue asks the option for a reference
 * to its field, and the field's type selects the parser. Text is stored as given. An integer goes
 * through ParseInteger and a map through ParseMapEntries, merged into the existing map. A list
 * goes through ParseList, and anything else through ParseFlag. toLower only shapes ParseFlag's
 * error message.
 */
#include "main/option_values.hpp"

#include <charconv>
#include <map>
#include <type_traits>
#include <variant>

#include "tools/text.hpp"

namespace staffsync::main {

using tools::AppendRune;
using tools::Quote;

namespace {

// Lower case for the alphabets the users of this tool type: ASCII, Latin-1
// and Cyrillic. Other characters are kept.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t r = 0;
    std::size_t len = tools::DecodeRune(s, r);
    // Bytes that do not decode as a character are copied unchanged, one at a time.
    if (len == 0) {
      out.push_back(s[0]);
      len = 1;
    } else {
      // Shifts each upper-case range to its lower case: 'Ж' U+0416 becomes U+0436 and 'Ё' U+0401
      // becomes U+0451. U+D7, the multiplication sign, sits inside the Latin-1 range and is left
      // alone.
      if (r >= 'A' && r <= 'Z') r += 0x20;
      else if (r >= 0xC0 && r <= 0xDE && r != 0xD7) r += 0x20;
      else if (r >= 0x410 && r <= 0x42F) r += 0x20;
      else if (r >= 0x400 && r <= 0x40F) r += 0x50;
      AppendRune(out, r);
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace

// The match ignores ASCII case, so "YES" and "False" parse; the error quotes the value
// lower-cased.
Result<bool> ParseFlag(std::string_view value) {
  for (std::string_view yes : {"true", "1", "yes"}) {
    if (tools::EqualFoldASCII(value, yes)) return true;
  }
  for (std::string_view no : {"false", "0", "no"}) {
    if (tools::EqualFoldASCII(value, no)) return false;
  }
  return Fail("bool value must be true, 1, yes, false, 0 or no but got " + Quote(toLower(value)));
}

Result<std::int64_t> ParseInteger(std::string_view value) {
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
  // "-9223372036854775808" goes to from_chars with its minus and fits, and "+5" is passed as "5".
  // "+-5", "--5", "-" and "" fail the digits checks, and "12a" fails because ptr stops short of
  // the end.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || ec != std::errc() || ptr != end) {
    return Fail("expected a valid 64 bit int but got " + Quote(value));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseMapEntries(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Empty text gives no entries rather than one empty piece that lacks "=".
  if (value.empty()) return entries;
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash before ';' yields a literal ';' inside a piece, and any other escaped character
    // keeps its backslash. So "a=x\;y;b=z" gives a=x;y and b=z. A lone trailing backslash is kept.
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
    // Splits at the first "=", so "k=a=b" gives key k and value a=b; an empty key such as "=v" is
    // accepted.
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      return Fail("expected \"<key>=<value>\" but got " + Quote(piece));
    }
    entries.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return entries;
}

// Pieces are trimmed and empty ones are dropped: " a, ,b," gives a and b.
std::vector<std::string> ParseList(std::string_view value) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view piece = tools::TrimSpace(value.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

Status StoreValue(const OptionDef& option, std::string_view value, config::Cli& cli) {
  // The converter follows from the field's type: the table cannot pair a
  // field with another kind of option.
  return std::visit(
      [&](auto target) -> Status {
        using T = decltype(target);
        // A text value is stored untrimmed. An integer or a map that fails to parse returns before
        // writing, so the field keeps its earlier value.
        if constexpr (std::is_same_v<T, std::string*>) {
          *target = std::string(value);
        } else if constexpr (std::is_same_v<T, std::int64_t*>) {
          auto number = ParseInteger(value);
          if (!number) return Fail(std::move(number.error()));
          *target = *number;
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>*>) {
          auto entries = ParseMapEntries(value);
          if (!entries) return Fail(std::move(entries.error()));
          // Entries merge into the existing map, with later keys overwriting earlier ones, so
          // several values add keys instead of replacing the map.
          for (auto& [k, v] : *entries) (*target)[k] = std::move(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
          *target = ParseList(value);
        } else {
          // bool, or a flag without a field (--help), whose value is only checked.
          auto flag = ParseFlag(value);
          if (!flag) return Fail(std::move(flag.error()));
          if constexpr (std::is_same_v<T, bool*>) *target = *flag;
        }
        return {};
      },
      option.field ? option.field(cli) : FieldRef{});
}

}  // namespace staffsync::main
