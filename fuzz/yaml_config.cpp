// The YAML configuration loader over arbitrary bytes, then every option of
// the settings model resolved from what it loaded: each lookup gives nothing,
// a value or a reason, and no exception leaves the loader.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "main/config_file.hpp"
#include "main/settings_model.hpp"

using namespace staffsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in{std::string(fuzz::AsText(data, size))};
  auto loaded = main::yamlConfigLoader(in);
  if (!loaded) {
    fuzz::Check(loaded.error().Text().starts_with("yaml: "), "loader error without its prefix",
                loaded.error().Text());
    return 0;
  }
  if (!loaded->has_value()) return 0;
  const main::ConfigResolver& resolve = **loaded;
  for (const main::OptionDef& option : main::Options()) {
    auto value = resolve(main::SectionCommand(option.section), option.longName, option.kind);
    if (value && value->has_value()) {
      const main::ConfigValue& v = **value;
      fuzz::Check(v.text.has_value() || v.entries.empty() || option.kind == main::OptionKind::Map,
                  "entries for an option that is no map", option.longName);
    }
  }
  return 0;
}
