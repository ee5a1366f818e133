// The command-line parser over arbitrary arguments (the input split at NUL
// bytes): every outcome is a run, a help request or a usage error with a
// message; help renders at a few widths. What follows three NUL bytes in a
// row is the configuration file's text, which fills in the options the line
// left unset when the line names a file with -c.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "main/cli_parser.hpp"
#include "main/help.hpp"
#include "main/settings_model.hpp"

using namespace staffsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  std::string_view yaml;
  if (size_t cut = input.find(std::string_view("\0\0\0", 3)); cut != std::string_view::npos) {
    yaml = input.substr(cut + 3);
    input = input.substr(0, cut);
  }
  std::vector<std::string> args;
  if (!input.empty()) {
    size_t start = 0;
    while (true) {
      size_t nul = input.find('\0', start);
      args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  // The file named by -c is never opened: the loader reads the input's text.
  bool loaderCalled = false;
  main::ConfigLoader loader = [&](std::string_view) -> Result<std::optional<main::ConfigResolver>> {
    loaderCalled = true;
    std::istringstream in{std::string(yaml)};
    return main::yamlConfigLoader(in);
  };
  main::ParseOutcome outcome = main::ParseCommandLine(args, loader);
  switch (outcome.kind) {
    case main::ParseOutcome::Kind::Run:
      fuzz::Check(main::FindCommand(outcome.command) != nullptr, "run of an unknown command",
                  outcome.command);
      break;
    case main::ParseOutcome::Kind::Help:
      for (int width : {40, 80}) (void)main::RenderHelp("staffsync", outcome.command, width);
      fuzz::Check(!loaderCalled, "configuration file loaded for a help request");
      break;
    case main::ParseOutcome::Kind::Error:
      fuzz::Check(!outcome.message.empty(), "usage error without a message");
      (void)main::FormatUsageError("staffsync", outcome.message);
      break;
  }
  return 0;
}
