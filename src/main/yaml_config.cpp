/*
 * Turns a configuration stream into a resolver that answers option lookups from the first YAML
 * document. yamlConfigLoader reads and decodes the bytes, builds the tree and checks that the root
 * is a mapping with string keys. It then hands the root to resolverOver, whose closure shares
 * ownership of the tree. Each query joins the command path and option name into a dotted key,
 * finds the node with lookupYAML and turns it into option text or entries with convertYAMLValue.
 * Both functions type scalars through yamlKind, which applies the core-schema word tests below.
 */
#include "main/yaml_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <istream>
#include <unordered_set>
#include <utility>

#include "main/yaml_document.hpp"
#include "tools/text.hpp"

namespace staffsync::main {
namespace {

// Stripped by shortTag, so "tag:yaml.org,2002:int" is shown as "!!int".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// An empty piece is never digits, so "0x", "+" and "1e" fail the tests that use this.
bool isDigits(std::string_view s, bool (*isDigit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char c) { return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view withoutSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool isTrueWord(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isFalseWord(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// The 0o and 0x forms take no sign: "-0x1F" fails here and also fails isFloatWord, so it stays a
// string.
bool isIntegerWord(std::string_view s) {
  if (s.starts_with("0o")) return isDigits(s.substr(2), isOctalDigit);
  if (s.starts_with("0x")) return isDigits(s.substr(2), isHexDigit);
  return isDigits(withoutSign(s), isDecimalDigit);
}

bool isInfinityWord(std::string_view s) {
  s = withoutSign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool isNaNWord(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? or an infinity or NaN.
bool isFloatWord(std::string_view s) {
  if (isInfinityWord(s) || isNaNWord(s)) return true;
  s = withoutSign(s);
  auto exponent = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exponent);
  if (exponent != std::string_view::npos && !isDigits(withoutSign(s.substr(exponent + 1)), isDecimalDigit)) {
    return false;
  }
  auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return isDigits(mantissa, isDecimalDigit);
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return isDigits(fraction, isDecimalDigit);
  return isDigits(whole, isDecimalDigit) && (fraction.empty() || isDigits(fraction, isDecimalDigit));
}

// The order matters: an empty text is a null, and integer text also fits the float pattern, so
// integer must come before float.
YAMLKind plainKind(std::string_view s) {
  if (isNullWord(s)) return YAMLKind::Null;
  if (isTrueWord(s) || isFalseWord(s)) return YAMLKind::Bool;
  if (isIntegerWord(s)) return YAMLKind::Integer;
  if (isFloatWord(s)) return YAMLKind::Float;
  return YAMLKind::String;
}

// A core tag written out the short way ("!!int"); other tags as they stand.
std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// The integer as decimal text; a number beyond 64 bits stays as written, for
// the integer converter to refuse.
std::string integerText(std::string_view s) {
  // The prefix is cut before parsing because from_chars takes none, nor a leading '+'. A '-'
  // stays, and the signed parse accepts it: "0x1F" gives "31", "0o17" gives "15", "+42" gives "42"
  // and "-42" stays "-42".
  std::string_view digits = s;
  int base = 10;
  if (s.starts_with("0o")) {
    digits = s.substr(2);
    base = 8;
  } else if (s.starts_with("0x")) {
    digits = s.substr(2);
    base = 16;
  } else if (s.starts_with('+')) {
    digits = s.substr(1);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // This also covers a number out of the int64 range, since from_chars then reports
  // result_out_of_range.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::string(s);
  return std::to_string(value);
}

// The float rounded to the nearest whole number, halves to the even one, and
// written without decimals; infinities and NaN as "+Inf", "-Inf" and "NaN".
std::string roundedFloatText(std::string_view s) {
  bool negative = s.starts_with('-');
  if (isNaNWord(s)) return "NaN";
  if (isInfinityWord(s)) return negative ? "-Inf" : "+Inf";
  // The sign is taken off because from_chars rejects a leading '+'; it is applied again after
  // parsing. For example, "2.5" rounds to "2" and "3.5" to "4".
  std::string_view unsigned_ = withoutSign(s);
  double value = 0;
  auto [end, ec] = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double becomes infinite, too small becomes zero.
    auto exponent = unsigned_.find_first_of("eE");
    // "1e400" becomes "+Inf", while "1e-400" is treated as zero.
    bool tiny = exponent != std::string_view::npos && exponent + 1 < unsigned_.size() && unsigned_[exponent + 1] == '-';
    if (!tiny) return negative ? "-Inf" : "+Inf";
    value = 0;
  } else if (ec != std::errc()) {
    return std::string(s);
  }
  if (negative) value = -value;
  value = std::nearbyint(value);  // the default rounding mode rounds halves to even
  // With "%.0f", a finite double needs at most 309 digits plus a sign, which fits this buffer.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

}  // namespace

YAMLKind yamlKind(const YAMLNode& node) {
  if (node.shape == YAMLNode::Shape::Sequence) return YAMLKind::Sequence;
  if (node.shape == YAMLNode::Shape::Mapping) return YAMLKind::Mapping;
  const std::string& tag = node.tag;
  const std::string& text = node.text;
  // An untagged quoted or block scalar is a string whatever it spells, so "'123'" is a String
  // while an unquoted 123 is an Integer.
  if (tag.empty()) return node.plain ? plainKind(text) : YAMLKind::String;
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return YAMLKind::String;
  YAMLKind written = plainKind(text);
  if (tag == "tag:yaml.org,2002:null" && written == YAMLKind::Null) return YAMLKind::Null;
  if (tag == "tag:yaml.org,2002:bool" && written == YAMLKind::Bool) return YAMLKind::Bool;
  if (tag == "tag:yaml.org,2002:int" && written == YAMLKind::Integer) return YAMLKind::Integer;
  // "!!float 3" is a Float. A core tag whose text does not fit, such as "!!int abc", or any other
  // tag, such as "!custom", is Other.
  if (tag == "tag:yaml.org,2002:float" && (written == YAMLKind::Float || written == YAMLKind::Integer)) {
    return YAMLKind::Float;
  }
  return YAMLKind::Other;
}

std::string yamlKindName(const YAMLNode& node) {
  switch (yamlKind(node)) {
    case YAMLKind::Null: return "a YAML null";
    case YAMLKind::Bool: return "a YAML bool";
    case YAMLKind::Integer: return "a YAML integer";
    case YAMLKind::Float: return "a YAML float";
    case YAMLKind::String: return "a YAML string";
    case YAMLKind::Sequence: return "a YAML sequence";
    case YAMLKind::Mapping: return "a YAML mapping";
    case YAMLKind::Other: break;
  }
  // Reached only for Other, where the tag is the one detail that explains the refusal.
  return "a YAML value tagged " + shortTag(node.tag);
}

bool isStringKeyedMapping(const YAMLNode& node) {
  // An empty mapping passes, since it has no key to refuse.
  if (node.shape != YAMLNode::Shape::Mapping) return false;
  for (const auto& [key, value] : node.entries) {
    if (yamlKind(*key) != YAMLKind::String) return false;
  }
  return true;
}

Result<std::optional<YAMLNodePtr>> lookupYAML(const YAMLNode& values, std::string_view key) {
  const YAMLNode* current = &values;
  YAMLNodePtr found;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    std::string_view piece = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A scalar or sequence met partway down the path, including an intermediate null, gives
    // nothing rather than an error.
    if (!isStringKeyedMapping(*current)) return std::nullopt;
    found = nullptr;
    // Every entry is scanned, not just the first match, so that a repeated key is reported. Keys
    // are compared by text alone, which is sound because the check above guarantees that every key
    // is a string.
    for (const auto& [k, v] : current->entries) {
      if (k->text != piece) continue;
      if (found) {
        // The path is named only up to the repeated piece: for "a.b" with two "a" keys, the
        // message says "a".
        return Fail("the configuration file gives the key " + std::string(key.substr(0, start + piece.size())) +
                    " more than once");
      }
      found = v;
    }
    if (!found) return std::nullopt;
    current = found.get();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "key: ~" therefore reads the same as a missing key.
  if (yamlKind(*found) == YAMLKind::Null) return std::nullopt;
  return found;
}

Result<ConfigValue> convertYAMLValue(const YAMLNode& value, OptionKind kind) {
  auto text = [](std::string s) { return ConfigValue{std::move(s), {}}; };
  YAMLKind got = yamlKind(value);
  switch (kind) {
    case OptionKind::Text:
      if (got == YAMLKind::String) return text(value.text);
      return Fail("expected a string but got " + yamlKindName(value));
    case OptionKind::Flag:
      // The spellings are normalised, so "True" and "TRUE" both become "true".
      if (got == YAMLKind::Bool) return text(isTrueWord(value.text) ? "true" : "false");
      if (got == YAMLKind::String) return text(value.text);
      return Fail("expected a bool but got " + yamlKindName(value));
    case OptionKind::Integer:
      if (got == YAMLKind::Integer) return text(integerText(value.text));
      // "2.5" becomes "2"; ".inf" becomes "+Inf", which is left for the integer converter to
      // refuse.
      if (got == YAMLKind::Float) return text(roundedFloatText(value.text));
      if (got == YAMLKind::String) return text(value.text);
      return Fail("expected an integer but got " + yamlKindName(value));
    case OptionKind::List: {
      // A YAML list of strings, or one string of comma-separated items.
      if (got == YAMLKind::String) return text(value.text);
      if (got != YAMLKind::Sequence) return Fail("expected a list of strings or a string but got " + yamlKindName(value));
      std::string joined;
      for (const auto& item : value.items) {
        if (yamlKind(*item) != YAMLKind::String) {
          return Fail("expected a list of strings but an item is " + yamlKindName(*item));
        }
        // Items are kept apart by commas: an item that holds one would become two.
        if (item->text.find(',') != std::string::npos) {
          return Fail("expected a list of strings without commas but an item is " + tools::QuoteBackslash(item->text));
        }
        // ["a", "b"] becomes "a,b"; an empty sequence gives an empty string.
        if (!joined.empty()) joined += ',';
        joined += item->text;
      }
      return text(std::move(joined));
    }
    case OptionKind::Map: {
      if (got == YAMLKind::String) return text(value.text);
      if (got != YAMLKind::Mapping) {
        return Fail("expected a mapping of strings or a string but got " + yamlKindName(value));
      }
      ConfigValue map;
      // The views point into the key nodes' text, which `value` keeps alive until the loop ends.
      std::unordered_set<std::string_view> seen;
      for (const auto& [k, v] : value.entries) {
        if (yamlKind(*k) != YAMLKind::String) {
          return Fail("expected a mapping of strings but got a key that is " + yamlKindName(*k));
        }
        const std::string& key = k->text;
        if (yamlKind(*v) != YAMLKind::String) {
          return Fail("expected a mapping of strings but the key " + tools::QuoteBackslash(key) + " holds " + yamlKindName(*v));
        }
        if (!seen.insert(key).second) return Fail("the mapping gives the key " + tools::QuoteBackslash(key) + " more than once");
        map.entries.emplace_back(key, v->text);
      }
      return map;
    }
  }
  // Reachable only when `kind` holds a value outside its enumerators.
  return Fail("unknown option kind");
}

namespace {

// "yaml: line 3, column 5: <what>", without the place when the node has none
// (an empty key or value is written nowhere).
Error yamlFailureAt(const YAMLNode& at, std::string_view what) {
  // Node places are 1-based, so a line of 0 means the node was written nowhere.
  if (at.line <= 0) return Error("yaml: " + std::string(what));
  return Error("yaml: line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
               std::string(what));
}

ConfigResolver resolverOver(YAMLNodePtr values) {
  // The closure holds a copy of `values`, so the tree lives as long as any copy of the resolver.
  return [values](std::string_view commandPath, std::string_view optionName,
                  OptionKind kind) -> Result<std::optional<ConfigValue>> {
    std::string key = camelCase(optionName);
    // An empty command path looks the option up at the root; otherwise it is nested under the
    // command's own key.
    if (!commandPath.empty()) key = camelCase(commandPath) + "." + key;
    auto found = lookupYAML(*values, key);
    if (!found) return Fail(std::move(found.error()));
    if (!*found) return std::nullopt;
    // The three dereferences unwrap, in turn, the Result, the optional and the node pointer.
    auto converted = convertYAMLValue(***found, kind);
    if (!converted) return Fail(std::move(converted.error()));
    return std::move(*converted);
  };
}

}  // namespace

Result<std::optional<ConfigResolver>> yamlConfigLoader(std::istream& r) {
  std::string bytes;
  try {
    char buffer[8192];
    // A last partial chunk sets failbit yet still reports its count, so the loop appends it before
    // stopping.
    while (r.read(buffer, sizeof buffer) || r.gcount() > 0) {
      bytes.append(buffer, static_cast<std::size_t>(r.gcount()));
    }
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: read: ") + e.what());
  }
  // Only badbit marks a real read error, because end of stream always leaves failbit and eofbit
  // set.
  if (r.bad()) return Fail("yaml: read: input/output error");

  auto text = decodeYAMLStream(bytes);
  if (!text) return Fail(std::move(text.error()));
  auto document = readFirstYAMLDocument(*text);
  if (!document) return Fail(std::move(document.error()));
  // A stream without a document, a null root or an empty root mapping all give no resolver, rather
  // than one that never finds anything.
  if (!*document) return std::nullopt;
  YAMLNodePtr root = std::move(**document);
  switch (yamlKind(*root)) {
    case YAMLKind::Null:
      return std::nullopt;
    case YAMLKind::Mapping:
      break;
    default:
      return Fail(yamlFailureAt(*root, "expected a mapping at the root but got " + yamlKindName(*root)));
  }
  if (root->entries.empty()) return std::nullopt;
  // A non-string root key would make lookupYAML quietly find nothing for every option, so it is
  // reported here, with its place.
  for (const auto& [key, value] : root->entries) {
    if (yamlKind(*key) != YAMLKind::String) {
      // An empty key has no place of its own; its value's is the nearest.
      const YAMLNode& at = key->line > 0 ? *key : *value;
      return Fail(yamlFailureAt(at, "expected a string key at the root but got " + yamlKindName(*key)));
    }
  }
  return resolverOver(std::move(root));
}

}  // namespace staffsync::main
