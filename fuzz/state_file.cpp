// The state file's text through DecodeRunState: never a crash, a refusal
// always says what is wrong, and every state it accepts is written by
// EncodeRunState into a text that reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tools/state/state_file.hpp"

using namespace staffsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = tools::DecodeRunState(fuzz::AsText(data, size));
  if (!decoded) {
    fuzz::Check(!decoded.error().Text().empty(), "refusal without a text");
    return 0;
  }
  const std::string text = tools::EncodeRunState(*decoded);
  const auto again = tools::DecodeRunState(text);
  fuzz::Check(again.has_value(), "a written state does not read back",
              again ? text : again.error().Text() + "\n" + text);
  fuzz::Check(*again == *decoded, "a written state reads back different", text);
  return 0;
}
