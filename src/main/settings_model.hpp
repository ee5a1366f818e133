// The settings model: one table that names every option of the command line,
// its short form, value kind, default, help text and the command section that
// owns it. The parser, the help output and the configuration-file keys are all
// driven by it, so an option is added in exactly one place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "main/option_kind.hpp"

namespace staffsync::main {

// Who owns an option: the top level, or one command's section.
enum class Section { Top, ProcessUsers, SendEmail, Status };

// Where a parsed value lands inside the command-line record; std::monostate
// for --help, which has no field.
using FieldRef = std::variant<std::monostate, bool*, std::string*, std::int64_t*,
                              std::map<std::string, std::string>*, std::vector<std::string>*>;

// The kind of option that a field of each type makes; no other type can be a field.
template <typename T>
struct KindOfField;
template <>
struct KindOfField<bool> : std::integral_constant<OptionKind, OptionKind::Flag> {};
template <>
struct KindOfField<std::string> : std::integral_constant<OptionKind, OptionKind::Text> {};
template <>
struct KindOfField<std::int64_t> : std::integral_constant<OptionKind, OptionKind::Integer> {};
template <>
struct KindOfField<std::map<std::string, std::string>>
    : std::integral_constant<OptionKind, OptionKind::Map> {};
template <>
struct KindOfField<std::vector<std::string>> : std::integral_constant<OptionKind, OptionKind::List> {};

struct OptionDef {
  // An option bound to a field of the record, given as a function that
  // returns the field. The kind follows from the field's type, so an option
  // whose kind and field disagree does not compile.
  template <typename T>
  OptionDef(std::string_view longName, char shortName, std::optional<std::string> defaultValue,
            std::string help, Section section, T& (*field)(config::Cli&), bool secret = false)
      : longName(longName),
        shortName(shortName),
        kind(KindOfField<T>::value),
        defaultValue(std::move(defaultValue)),
        help(std::move(help)),
        section(section),
        field([field](config::Cli& cli) -> FieldRef { return &field(cli); }),
        secret(secret) {}

  // A flag without a field (--help): its value is only checked.
  OptionDef(std::string_view longName, char shortName, std::string help)
      : longName(longName), shortName(shortName), kind(OptionKind::Flag), help(std::move(help)) {}

  std::string_view longName;  // "data-file"
  char shortName = 0;         // 'f', or 0 when the option has none
  OptionKind kind = OptionKind::Text;
  // The default as it would be written after "=" on the command line; none
  // means the zero value (false, 0, empty), shown in the help by the type name.
  std::optional<std::string> defaultValue;
  std::string help;
  Section section = Section::Top;
  // The field in a given record; empty for --help.
  std::function<FieldRef(config::Cli&)> field;
  // A secret (token, password): its value is never repeated in a message.
  bool secret = false;
};

struct CommandDef {
  std::string_view name;                // "process-users"
  std::string_view help;                // empty when the command has none
  std::optional<Section> ownSection;    // the section of its own options
};

// Every option, top level first (--help, --config-file, then the settings in
// record order), then each section's options in record order.
const std::vector<OptionDef>& Options();

// The commands in the order in which the help lists them.
const std::vector<CommandDef>& Commands();

// The command that owns `section` ("" for the top level).
std::string_view SectionCommand(Section section);

// The command named exactly `name`, or nullptr.
const CommandDef* FindCommand(std::string_view name);

}  // namespace staffsync::main
