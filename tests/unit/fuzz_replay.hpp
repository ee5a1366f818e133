// Replays a fuzz target's seeds and kept regressions (fuzz/corpus/<target>,
// fuzz/regressions/<target>) through its entry point, so that every build's
// tests run the inputs that once broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace staffsync::testing {

inline void ReplayFuzzInputs(const std::string& target, int (*entry)(const uint8_t*, size_t)) {
  namespace fs = std::filesystem;
  size_t inputs = 0;
  for (const std::string& folder : {"fuzz/corpus/" + target, "fuzz/regressions/" + target}) {
    const fs::path dir = fs::path(STAFFSYNC_SOURCE_DIR) / folder;
    if (!fs::exists(dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << e.path();
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u) << "seeds of " << target << " found";
}

}  // namespace staffsync::testing
