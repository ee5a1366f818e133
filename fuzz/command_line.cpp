// The command-line parser over arbitrary arguments (the input split at NUL
// bytes): every outcome is a run, a help request or a usage error with a
// message; help renders at a few widths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "main/cli_parser.hpp"
#include "main/help.hpp"
#include "main/settings_model.hpp"

using namespace staffsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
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
  // The file named by -c is never opened: the loader answers "no values".
  bool loaderCalled = false;
  main::ConfigLoader loader = [&](std::string_view) -> Result<std::optional<main::ConfigResolver>> {
    loaderCalled = true;
    return std::optional<main::ConfigResolver>();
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
