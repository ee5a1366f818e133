// What the tests of files on disk stand on: a scratch working folder under the
// widest umask, and what they read back (a file's permission bits, its bytes).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "scratch_run_log.hpp"

namespace staffsync::testing {

// A test in a fresh working folder under the widest umask (0), so that the
// modes the code sets are seen as it sets them.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }
  ScratchRunLog scratch_;
  const std::filesystem::path dir_ = scratch_.Dir();
  mode_t oldMask_ = 0;
};

// Makes the folder `p` and its missing parents as a run of ours leaves them,
// 0750 whatever the umask: an existing folder open to others is refused.
inline void MakeFolders(const std::filesystem::path& p) {
  const mode_t old = ::umask(027);
  std::filesystem::create_directories(p);
  ::umask(old);
}

// The permission bits of `p` itself (a symbolic link is not followed).
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The bytes of `p`, or "" when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace staffsync::testing
