#include "main/yaml_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <istream>
#include <utility>

#include "main/yaml_document.hpp"

namespace staffsync::main {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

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

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The integer as decimal text; a number beyond 64 bits stays as written, for
// the integer converter to refuse.
std::string integerText(std::string_view s) {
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
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::string(s);
  return std::to_string(value);
}

// The float rounded to the nearest whole number, halves to the even one, and
// written without decimals; infinities and NaN as "+Inf", "-Inf" and "NaN".
std::string roundedFloatText(std::string_view s) {
  bool negative = s.starts_with('-');
  if (isNaNWord(s)) return "NaN";
  if (isInfinityWord(s)) return negative ? "-Inf" : "+Inf";
  std::string_view unsigned_ = withoutSign(s);
  double value = 0;
  auto [end, ec] = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double becomes infinite, too small becomes zero.
    auto exponent = unsigned_.find_first_of("eE");
    bool tiny = exponent != std::string_view::npos && exponent + 1 < unsigned_.size() && unsigned_[exponent + 1] == '-';
    if (!tiny) return negative ? "-Inf" : "+Inf";
    value = 0;
  } else if (ec != std::errc()) {
    return std::string(s);
  }
  if (negative) value = -value;
  value = std::nearbyint(value);  // the default rounding mode rounds halves to even
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

}  // namespace

YAMLKind yamlKind(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return YAMLKind::Null;
  if (node.IsSequence()) return YAMLKind::Sequence;
  if (node.IsMap()) return YAMLKind::Mapping;
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return YAMLKind::String;
  if (tag == "?" || tag.empty()) return plainKind(text);
  YAMLKind written = plainKind(text);
  if (tag == "tag:yaml.org,2002:null" && written == YAMLKind::Null) return YAMLKind::Null;
  if (tag == "tag:yaml.org,2002:bool" && written == YAMLKind::Bool) return YAMLKind::Bool;
  if (tag == "tag:yaml.org,2002:int" && written == YAMLKind::Integer) return YAMLKind::Integer;
  if (tag == "tag:yaml.org,2002:float" && (written == YAMLKind::Float || written == YAMLKind::Integer)) {
    return YAMLKind::Float;
  }
  return YAMLKind::Other;
}

std::string yamlKindName(const YAML::Node& node) {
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
  return "a YAML value tagged " + shortTag(node.Tag());
}

bool isStringKeyedMapping(const YAML::Node& node) {
  if (!node.IsMap()) return false;
  for (const auto& entry : node) {
    if (yamlKind(entry.first) != YAMLKind::String) return false;
  }
  return true;
}

std::expected<std::optional<YAML::Node>, std::string> lookupYAML(const YAML::Node& values, std::string_view key) {
  // yaml-cpp's Node assignment writes into the node it refers to; reset()
  // only rebinds the handle, which is what walking down needs.
  try {
    YAML::Node current;
    current.reset(values);
    std::size_t start = 0;
    while (true) {
      std::size_t dot = key.find('.', start);
      std::string_view piece = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!isStringKeyedMapping(current)) return std::nullopt;
      YAML::Node found;
      bool seen = false;
      for (const auto& entry : current) {
        if (entry.first.Scalar() != piece) continue;
        if (seen) {
          return std::unexpected("the configuration file gives the key " +
                                 std::string(key.substr(0, start + piece.size())) + " more than once");
        }
        found.reset(entry.second);
        seen = true;
      }
      if (!seen) return std::nullopt;
      current.reset(found);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (yamlKind(current) == YAMLKind::Null) return std::nullopt;
    return current;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("yaml: ") + e.what());
  }
}

std::expected<ConfigValue, std::string> convertYAMLValue(const YAML::Node& value, OptionKind kind) {
  auto text = [](std::string s) { return ConfigValue{std::move(s), {}}; };
  YAMLKind got = yamlKind(value);
  switch (kind) {
    case OptionKind::Text:
      if (got == YAMLKind::String) return text(value.Scalar());
      return std::unexpected("expected a string but got " + yamlKindName(value));
    case OptionKind::Flag:
      if (got == YAMLKind::Bool) return text(isTrueWord(value.Scalar()) ? "true" : "false");
      if (got == YAMLKind::String) return text(value.Scalar());
      return std::unexpected("expected a bool but got " + yamlKindName(value));
    case OptionKind::Integer:
      if (got == YAMLKind::Integer) return text(integerText(value.Scalar()));
      if (got == YAMLKind::Float) return text(roundedFloatText(value.Scalar()));
      if (got == YAMLKind::String) return text(value.Scalar());
      return std::unexpected("expected an integer but got " + yamlKindName(value));
    case OptionKind::Map: {
      if (got == YAMLKind::String) return text(value.Scalar());
      if (got != YAMLKind::Mapping) {
        return std::unexpected("expected a mapping of strings or a string but got " + yamlKindName(value));
      }
      ConfigValue map;
      for (const auto& entry : value) {
        if (yamlKind(entry.first) != YAMLKind::String) {
          return std::unexpected("expected a mapping of strings but got a key that is " + yamlKindName(entry.first));
        }
        const std::string& key = entry.first.Scalar();
        if (yamlKind(entry.second) != YAMLKind::String) {
          return std::unexpected("expected a mapping of strings but the key " + quoted(key) + " holds " +
                                 yamlKindName(entry.second));
        }
        for (const auto& seen : map.entries) {
          if (seen.first == key) return std::unexpected("the mapping gives the key " + quoted(key) + " more than once");
        }
        map.entries.emplace_back(key, entry.second.Scalar());
      }
      return map;
    }
  }
  return std::unexpected(std::string("unknown option kind"));
}

namespace {

// "yaml: line 3, column 5: <what>", without the place when the reader has none.
Error yamlFailureAt(const YAML::Mark& at, std::string_view what) {
  if (at.is_null() || at.line < 0) return Error("yaml: " + std::string(what));
  return Error("yaml: line " + std::to_string(at.line + 1) + ", column " + std::to_string(at.column + 1) + ": " +
               std::string(what));
}

ConfigResolver resolverOver(YAML::Node values) {
  return [values](std::string_view commandPath, std::string_view optionName,
                  OptionKind kind) -> std::expected<std::optional<ConfigValue>, std::string> {
    std::string key = camelCase(optionName);
    if (!commandPath.empty()) key = camelCase(commandPath) + "." + key;
    auto found = lookupYAML(values, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    try {
      auto converted = convertYAMLValue(**found, kind);
      if (!converted) return std::unexpected(std::move(converted.error()));
      return std::move(*converted);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("yaml: ") + e.what());
    }
  };
}

}  // namespace

Result<std::optional<ConfigResolver>> yamlConfigLoader(std::istream& r) {
  std::string bytes;
  try {
    char buffer[8192];
    while (r.read(buffer, sizeof buffer) || r.gcount() > 0) {
      bytes.append(buffer, static_cast<std::size_t>(r.gcount()));
    }
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: read: ") + e.what());
  }
  if (r.bad()) return Fail("yaml: read: input/output error");

  auto text = decodeYAMLStream(bytes);
  if (!text) return Fail(std::move(text.error()));

  YAML::Node root;
  try {
    root.reset(YAML::Load(std::string(firstYAMLDocument(*text))));
    switch (yamlKind(root)) {
      case YAMLKind::Null:
        return std::nullopt;
      case YAMLKind::Mapping:
        break;
      default:
        return Fail(yamlFailureAt(root.Mark(), "expected a mapping at the root but got " + yamlKindName(root)));
    }
    if (root.size() == 0) return std::nullopt;
    for (const auto& entry : root) {
      if (yamlKind(entry.first) != YAMLKind::String) {
        return Fail(yamlFailureAt(entry.first.Mark(), "expected a string key at the root but got " +
                                                           yamlKindName(entry.first)));
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(yamlFailureAt(e.mark, e.msg));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return resolverOver(std::move(root));
}

}  // namespace staffsync::main
