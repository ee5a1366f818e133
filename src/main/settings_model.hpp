// The settings model: one table that names every option of the command line,
// its short form, value kind, default, help text and the command section that
// owns it. The parser, the help output and the configuration-file keys are all
// driven by it, so an option is added in exactly one place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "main/option_kind.hpp"

namespace staffsync::main {

// Who owns an option: the top level, or one command's section.
enum class Section { Top, ProcessUsers, SendEmail };

// Where a parsed value lands inside the command-line record; std::monostate
// for --help, which has no field.
using FieldRef = std::variant<std::monostate, bool*, std::string*, std::int64_t*,
                              std::map<std::string, std::string>*>;

struct OptionDef {
  std::string_view longName;  // "data-file"
  char shortName = 0;         // 'f', or 0 when the option has none
  OptionKind kind = OptionKind::Text;
  // The default as it would be written after "=" on the command line; none
  // means the zero value (false, 0, empty), shown in the help by the type name.
  std::optional<std::string> defaultValue;
  std::string help;
  Section section = Section::Top;
  FieldRef (*field)(config::Cli&) = nullptr;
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
