// The run's moment: the run log names its folder after the moment the
// program started, and the run takes its day from that same moment, so that
// the folder, the due lists and the state's days never disagree.
#pragma once

#include <optional>
#include <string_view>

#include "tools/clock.hpp"

namespace staffsync::main {

// The local moment a run log folder "./logs/DD-MM-YYYY/HH-MM-SS" names, with
// its UTC offset as the local time zone gives it; nullopt for any other text.
std::optional<tools::LocalTime> MomentOfLogFolder(std::string_view folder);

}  // namespace staffsync::main
