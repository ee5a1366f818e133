// The state file's text: a JSON document with a format name and a version,
// written pretty for a reader. EncodeRunState and DecodeRunState are exact
// inverses for every state whose texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/error.hpp"
#include "tools/state/run_state.hpp"

namespace staffsync::tools {

inline constexpr std::string_view kStateFormat = "staffsync-state";
inline constexpr int kStateVersion = 2;
// Written by earlier releases: no generation, no journal. Still read.
inline constexpr int kFirstStateVersion = 1;

// The document, two-space indented, ending in a line feed. Times are written
// as ISO 8601 local time with the UTC offset; absent values as null.
// `generation` numbers the snapshot; the journal lines written after it
// carry the same number.
std::string EncodeRunState(const RunState& state, std::int64_t generation = 0);

// What state.json holds.
struct StateDocument {
  RunState State;
  std::int64_t Generation = 0;  // 0 in a version-1 file
};

// The state the text holds. Fails, saying what is wrong and where ("поле
// \"steps[2].step\": ..."), when the text is empty or not JSON, is not a
// staffsync state, has another version, lacks a field, holds a field of the
// wrong type, an unknown step or step state, a day that is not YYYY-MM-DD, a
// time not in the form written, or the same login and step twice. Members it
// does not know are ignored.
// Numbers are refused outside sane bounds (a count above 10,000,000).
[[nodiscard]] Result<RunState> DecodeRunState(std::string_view text);
[[nodiscard]] Result<StateDocument> DecodeStateDocument(std::string_view text);

// One line of the journal (state.journal), ending in a line feed: the step
// as it is now with the generation, or its removal:
//   {"generation":7,"login":"h1","step":"create","state":"in-flight","attempts":1,...}
//   {"generation":7,"login":"h1","step":"create","removed":true}
std::string EncodeJournalLine(std::int64_t generation, const StepChange& change);

// What ApplyJournal found besides the changes.
struct JournalReplay {
  // The journal's bytes that later lines may follow: up to the end of the
  // last line of this generation (0 when none); what lies beyond is cut
  // before the next append.
  std::size_t KeptBytes = 0;
  bool Stale = false;               // lines of an older generation were skipped
  std::optional<std::string> Torn;  // the last line was cut short and skipped: why
};

// Applies the journal `text` to `state`, the snapshot of `generation`, in
// time linear in both. Lines of an older generation (a run ended between
// writing the snapshot and emptying the journal) are skipped; a last line
// cut short (no line feed, not JSON) is skipped and described in Torn. Fails,
// naming the line, on any other damage and on a line of a newer generation.
[[nodiscard]] Result<JournalReplay> ApplyJournal(RunState& state, std::int64_t generation, std::string_view text);

}  // namespace staffsync::tools
