// The configuration loader against the official YAML test suite: every case
// is unpacked from the suite's archive (tests/data/yaml-test-suite) into a
// scratch folder and read by the real loader. A broken file must be refused; a good one accepted when its root is
// a mapping, refused with the root message when its root is a list or a text,
// and each of its text values read as the suite's JSON gives it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/config_file.hpp"
#include "main/yaml_config.hpp"
#include "main/yaml_document.hpp"

namespace staffsync::main {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArchive = "yaml-test-suite-data-2022-01-17.tar.gz";

// Cases on which the loader disagrees with the suite on purpose, with the reason.
const std::map<std::string, std::string>& ListedExceptions() {
  static const auto* listed = new std::map<std::string, std::string>{
      // The root is a mapping whose keys are the option names, all texts: a
      // good file with a key of another kind at the root is refused.
      {"2JQS", "a key at the root that is no text: null keys"},
      {"6BFJ", "a key at the root that is no text: a list as a key"},
      {"6M2F", "a key at the root that is no text: a null key"},
      {"6PBE", "a key at the root that is no text: lists as keys"},
      {"DFF7", "a key at the root that is no text: a null key"},
      {"FRK4", "a key at the root that is no text: null keys"},
      {"LX3P", "a key at the root that is no text: a list as a key"},
      {"M2N8/01", "a key at the root that is no text: a mapping as a key"},
      {"M5DY", "a key at the root that is no text: lists as keys"},
      {"NHX8", "a key at the root that is no text: a null key"},
      {"NKF9", "a key at the root that is no text: a null key"},
      {"Q9WF", "a key at the root that is no text: a mapping as a key"},
      {"RZP5", "a key at the root that is no text: a list as a key"},
      {"S3PD", "a key at the root that is no text: a null key"},
      {"SBG9", "a key at the root that is no text: a list as a key"},
      {"SM9W/01", "a key at the root that is no text: a null key"},
      {"X38W", "a key at the root that is no text: a list as a key"},
      {"XW4D", "a key at the root that is no text: a null key"},
      // A value under a tag outside the core schema is not taken as a text:
      // the tag says it means something else (binary data, an application's
      // own type), and reading it as the bare text would run with a wrong value.
      {"565N", "a value tagged !!binary is not read as a text"},
      {"7FWL", "a value tagged !bar is not read as a text"},
      {"CUP7", "a value tagged !local is not read as a text"},
      {"M5C3", "a value tagged !foo is not read as a text"},
      {"Z67P", "a value tagged !foo is not read as a text"},
      // Only the first document is read, so an error in a later one is never seen.
      {"QLJ7", "the error lies in the second document"},
  };
  return *listed;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs tar without a shell: the paths are arguments, never command text.
bool unpack(const fs::path& archive, const fs::path& into) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execlp("tar", "tar", "-xzf", archive.c_str(), "-C", into.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the suite's events say about the first document's root.
enum class Root { None, Null, Mapping, Sequence, Text };

// "=VAL <tag> &anchor :text": the tag ("" when none), the style character
// and the text.
struct Scalar {
  std::string tag;
  char style = ':';
  std::string text;
};

Scalar scalarEvent(std::string_view line) {
  Scalar s;
  line.remove_prefix(5);  // "=VAL "
  while (!line.empty() && (line[0] == '<' || line[0] == '&')) {
    auto end = line[0] == '<' ? line.find("> ") + 1 : line.find(' ');
    if (line[0] == '<') s.tag = std::string(line.substr(1, end - 2));
    line.remove_prefix(end + 1);
  }
  if (!line.empty()) {
    s.style = line[0];
    s.text = std::string(line.substr(1));
  }
  return s;
}

Root firstRoot(const std::string& events) {
  std::istringstream in(events);
  std::string line;
  bool inDocument = false;
  while (std::getline(in, line)) {
    if (line.starts_with("+DOC")) {
      inDocument = true;
      continue;
    }
    if (!inDocument) continue;
    if (line.starts_with("+MAP")) return Root::Mapping;
    if (line.starts_with("+SEQ")) return Root::Sequence;
    if (line.starts_with("=VAL")) {
      Scalar s = scalarEvent(line);
      bool nullWord = s.text.empty() || s.text == "~" || s.text == "null" || s.text == "Null" || s.text == "NULL";
      if (s.style == ':' && nullWord && (s.tag.empty() || s.tag == "tag:yaml.org,2002:null")) return Root::Null;
      return Root::Text;
    }
  }
  return Root::None;
}

// Compares every string of `expected` (the suite's JSON of the document)
// reachable through objects with the text the loader reads under the same
// key path. Keys holding a "." cannot be looked up and are skipped.
void compareTexts(const YAMLNode& root, const nlohmann::json& expected, const std::string& path,
                  std::vector<std::string>& differences) {
  for (const auto& [key, value] : expected.items()) {
    if (key.find('.') != std::string::npos || key.empty()) continue;
    std::string keyPath = path.empty() ? key : path + "." + key;
    if (value.is_object()) {
      compareTexts(root, value, keyPath, differences);
      continue;
    }
    if (!value.is_string()) continue;
    auto found = lookupYAML(root, keyPath);
    if (!found || !*found) {
      differences.push_back(keyPath + ": not found");
      continue;
    }
    auto text = convertYAMLValue(***found, OptionKind::Text);
    if (!text) {
      differences.push_back(keyPath + ": " + text.error().Text());
    } else if (*text->text != value.get<std::string>()) {
      differences.push_back(keyPath + ": read " + nlohmann::json(*text->text).dump() + ", expected " + value.dump());
    }
  }
}

// The loader's disagreement with the suite on one case, or "".
std::string disagreement(const fs::path& dir) {
  const std::string yaml = readFile(dir / "in.yaml");
  std::istringstream in(yaml);
  auto loaded = yamlConfigLoader(in);
  if (fs::exists(dir / "error")) {
    return loaded ? "a broken file was accepted" : "";
  }
  const Root root = firstRoot(readFile(dir / "test.event"));
  if (root == Root::Sequence || root == Root::Text) {
    if (loaded) return "a root that is no mapping was accepted";
    if (loaded.error().Text().find("expected a mapping at the root") == std::string::npos) {
      return "refused with " + loaded.error().Text();
    }
    return "";
  }
  if (!loaded) return "a good file was refused: " + loaded.error().Text();
  if (root != Root::Mapping || !fs::exists(dir / "in.json")) return "";

  std::ifstream jsonFile(dir / "in.json");
  nlohmann::json expected;
  try {
    jsonFile >> expected;  // the first document's value
  } catch (const nlohmann::json::exception& e) {
    return std::string("in.json unreadable: ") + e.what();
  }
  if (!expected.is_object()) return "";
  auto document = readFirstYAMLDocument(*decodeYAMLStream(yaml));
  if (!document || !*document) return "the document vanished on the second read";
  std::vector<std::string> differences;
  compareTexts(***document, expected, "", differences);
  std::string out;
  for (const auto& d : differences) out += (out.empty() ? "" : "; ") + d;
  return out;
}

TEST(YamlConformance, TestSuite) {
  const fs::path archive = fs::path(STAFFSYNC_SOURCE_DIR) / "tests" / "data" / "yaml-test-suite" / kArchive;
  ASSERT_TRUE(fs::exists(archive)) << "the YAML test suite is missing: expected " << archive;
  std::string pattern = ::testing::TempDir() + "yaml_conformance.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path scratch = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{scratch};
  ASSERT_TRUE(unpack(archive, scratch)) << "tar could not unpack " << archive;

  std::vector<fs::path> cases;
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    if (entry.is_regular_file() && entry.path().filename() == "in.yaml") cases.push_back(entry.path().parent_path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_GT(cases.size(), 300u) << "the archive holds too few cases";

  int agreed = 0, excepted = 0;
  std::map<std::string, bool> exceptionUsed;
  for (const auto& dir : cases) {
    // "229Q" or "SM9W/01"
    const std::string id = dir.lexically_relative(scratch / "yaml-test-suite-data").generic_string();
    const std::string found = disagreement(dir);
    auto listed = ListedExceptions().find(id);
    if (listed != ListedExceptions().end()) {
      exceptionUsed[id] = true;
      EXPECT_FALSE(found.empty()) << id << " is listed as an exception but agrees with the suite";
      ++excepted;
      continue;
    }
    EXPECT_EQ(found, "") << id << " (" << readFile(dir / "===").substr(0, 60) << ")";
    if (found.empty()) ++agreed;
  }
  for (const auto& [id, reason] : ListedExceptions()) {
    EXPECT_TRUE(exceptionUsed.count(id)) << id << " is listed as an exception but is no case of the suite";
  }
  std::printf("YAML test suite: %zu cases, %d agreed, %d listed exceptions\n", cases.size(), agreed, excepted);
}

}  // namespace
}  // namespace staffsync::main
