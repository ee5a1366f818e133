// The value types of the settings model's options.
#pragma once

namespace staffsync::main {

enum class OptionKind { Flag, Text, Integer, Map, List };

}  // namespace staffsync::main
