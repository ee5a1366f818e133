// The state file's text through DecodeRunState, and the same bytes as a
// journal through ApplyJournal: never a crash, a refusal always says what is
// wrong, and every state either accepts is written by EncodeRunState into a
// text that reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tools/state/state_file.hpp"

using namespace staffsync;

namespace {

void checkRoundTrip(const tools::RunState& state) {
  const std::string text = tools::EncodeRunState(state, 7);
  const auto again = tools::DecodeRunState(text);
  fuzz::Check(again.has_value(), "a written state does not read back",
              again ? text : again.error().Text() + "\n" + text);
  fuzz::Check(*again == state, "a written state reads back different", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tools::RunState journaled;
  const auto replay = tools::ApplyJournal(journaled, 1, fuzz::AsText(data, size));
  if (!replay) {
    fuzz::Check(!replay.error().Text().empty(), "journal refusal without a text");
  } else {
    fuzz::Check(replay->KeptBytes <= size, "kept more of the journal than there is");
    checkRoundTrip(journaled);
  }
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
