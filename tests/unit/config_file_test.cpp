// The YAML configuration file: small documents through the real loader, the
// key names, the key-path lookup and where the file is looked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_replay.hpp"

#include "main/config_file.hpp"
#include "main/config_path.hpp"
#include "main/yaml_config.hpp"

// The loader's fuzz target, so that its seeds and kept regressions replay
// here as a plain test on every build.
#include "../../fuzz/yaml_config.cpp"

namespace staffsync::main {
namespace {

// One printable outcome for a document and an option: "no resolver",
// "load error: <text>", "none", "text: <value>", "entries: k=v, ..." or
// "fails: <reason>".
std::string describe(const Result<std::optional<ConfigResolver>>& loaded, std::string_view command,
                     std::string_view option, OptionKind kind) {
  // Three layers are unwrapped in this order: the loader's result, where an error means the file
  // could not be loaded; the optional resolver, absent when the document holds no values; then the
  // resolver's own result and its optional value. Each layer is tested before the next
  // dereference, so reordering these lines would dereference an error or an empty optional.
  if (!loaded) return "load error: " + loaded.error().Text();
  if (!*loaded) return "no resolver";
  // The resolver is called like a function. Command "" asks for a top-level option; a command name
  // such as "send-email" asks inside that command's section.
  auto value = (**loaded)(command, option, kind);
  if (!value) return "fails: " + value.error().Text();
  if (!*value) return "none";
  // A found value is printed as its text when it has one; otherwise its map entries are printed,
  // each as a space and then k=v. An empty map therefore prints just "entries:".
  if ((*value)->text) return "text: " + *(*value)->text;
  std::string out = "entries:";
  for (const auto& [k, v] : (*value)->entries) out += " " + k + "=" + v;
  return out;
}

// The YAML goes through an in-memory stream into the real loader, so each case takes the same
// parsing path a file would take, and the outcome is reduced to one string that can be compared.
std::string resolve(const std::string& yaml, std::string_view command, std::string_view option, OptionKind kind) {
  std::istringstream in(yaml);
  return describe(yamlConfigLoader(in), command, option, kind);
}

// `want` exactly, or its beginning when it ends in "...".
void expectOutcome(const std::string& got, const std::string& want, const char* label) {
  // In prefix mode the three dots are dropped and only the start must match. "load error: yaml:
  // line ..." thus pins the kind of failure and leaves the parser's exact wording or column free.
  // On a mismatch the label and the full text are printed.
  if (want.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << label << ": " << got;
  } else {
    EXPECT_EQ(got, want) << label;
  }
}

// Each of these documents parses but holds no values. The loader then yields no resolver rather
// than an error, so a run goes on as if no file had been given.
TEST(YamlConfigLoader, DocumentsWithoutValues) {
  struct Case {
    const char* label;
    std::string yaml;
  };
  const Case cases[] = {
      {"empty stream", ""},
      {"comments only", "# nothing here\n   # nor here\n"},
      {"explicit empty document", "---\n...\n"},
      {"null document", "~\n"},
      {"null word document", "null"},
      {"empty root mapping", "{}\n"},
      {"empty first document, second one not read", "---\n---\nhost: https://jira.example.com\n"},
  };
  // The option asked for does not matter here, because "no resolver" is decided before any lookup
  // happens.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.yaml, "", "host", OptionKind::Text), "no resolver") << c.label;
  }
}

// These failures arise while loading, before any option is looked up. Most messages carry the line
// and column where the reader stopped.
TEST(YamlConfigLoader, DocumentsThatFail) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  // In the nesting case, "host: " fills columns 1 to 6, so the 1000th bracket sits at column 1006.
  // The root mapping is one level, so that bracket opens level 1001, the first one past the limit.
  const Case cases[] = {
      {"root list", "- host\n- token\n",
       "load error: yaml: line 1, column 1: expected a mapping at the root but got a YAML sequence"},
      {"root text", "just some words\n",
       "load error: yaml: line 1, column 1: expected a mapping at the root but got a YAML string"},
      {"root integer key", "host: a\n12: b\n",
       "load error: yaml: line 2, column 1: expected a string key at the root but got a YAML integer"},
      {"unclosed flow sequence", "host: [a\n", "load error: yaml: line ..."},
      {"tab indentation", "sendEmail:\n\tfrom: a\n", "load error: yaml: line ..."},
      {"broken first document before a good second one", "host: [\n---\nhost: a\n", "load error: yaml: line ..."},
      {"nesting deeper than a configuration needs", "host: " + std::string(5000, '[') + std::string(5000, ']'),
       "load error: yaml: line 1, column 1006: collections nested deeper than 1000 levels"},
      {"byte that is no UTF-8 in a value", "host: h\ntoken: \"\xD8\"\n",
       "load error: yaml: line 2, column 9: invalid UTF-8 byte"},
      {"byte that is no UTF-8 after a directive sign", "%\xFF", "load error: yaml: line 1, column 2: invalid UTF-8 byte"},
      {"NUL byte", std::string("? o:\t\0", 6), "load error: yaml: line 1, column 6: character U+0000 is not allowed"},
      {"control character", "host: a\x01" "b\n", "load error: yaml: line 1, column 8: character U+0001 is not allowed"},
      {"UTF-16 with an odd byte count", std::string("\xFF\xFE" "h\0o", 5),
       "load error: yaml: invalid UTF-16: incomplete character at the end of the stream"},
      {"UTF-16 with a lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4),
       "load error: yaml: invalid UTF-16: unexpected low surrogate"},
  };
  // Every case asks for "host" as text, but the error comes back from the load step whatever the
  // option is.
  for (const auto& c : cases) expectOutcome(resolve(c.yaml, "", "host", OptionKind::Text), c.error, c.label);
}

// Files that a lenient reader once ran with wrong values or refused although
// they are good YAML.
TEST(YamlConfigLoader, FilesOnceMisread) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string option;
    std::string result;  // exact, or a prefix when it ends in "..."
  };
  // Each case names the option to ask for, so files that load can be checked for the value they
  // give, not only for loading.
  const Case cases[] = {
      {"double-quoted value left open", "dataFile: \"abc\ntoken: t\n", "data-file",
       "load error: yaml: line 1, column 11: ..."},
      {"single-quoted value left open", "dataFile: 'abc\ntoken: t\n", "token", "load error: yaml: line ..."},
      {"last line without its colon", "host: h\ndataFile /tmp/x.csv\n", "host", "load error: yaml: line 2, ..."},
      {"only line without its colon", "dataFile /tmp/x.csv\n", "data-file",
       "load error: yaml: line 1, column 1: expected a mapping at the root but got a YAML string"},
      {"blank line holding only a tab", "host: h\n\t\ndataFile: d\n", "data-file", "text: d"},
      {"comment indented by a tab", "host: h\n\t# a note\ndataFile: d\n", "data-file", "text: d"},
      {"quoted value across lines", "dataFile: \"a\n  b\"\ntoken: t\n", "data-file", "text: a b"},
      {"indented --- inside a quoted value", "dataFile: \"a\n  ---\n  b\"\ntoken: t\n", "data-file", "text: a --- b"},
      {"indented ... inside a quoted value", "dataFile: 'a\n ...\n b'\ntoken: t\n", "token", "text: t"},
      // A document marker at the start of a line cannot stand inside a quoted
      // value: the file is refused instead of cut there.
      {"--- line inside a quoted value", "dataFile: \"a\n---\nb\"\ntoken: t\n", "data-file",
       "load error: yaml: line 2, column 1: ..."},
      {"folded block", "token: >\n  a\n  b\n\n  c\n", "token", "text: a b\nc\n"},
  };
  // The folded block case shows how folding works: "a" and "b" are joined by a space, the blank
  // line becomes a newline, and the final newline is kept.
  for (const auto& c : cases) expectOutcome(resolve(c.yaml, "", c.option, OptionKind::Text), c.result, c.label);
  // The reader's diagnostics come back in the error, never on standard error.
  ::testing::internal::CaptureStderr();
  // Standard error is captured around one load that is known to fail, to check that the reader
  // prints nothing there.
  std::string got = resolve("dataFile: \"abc\ntoken: t\n", "", "data-file", OptionKind::Text);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The error text itself must name the double-quoted scalar, so the reader's diagnostic reaches
  // the caller through the result.
  EXPECT_NE(got.find("double-quoted"), std::string::npos) << got;
}

// Whatever follows the end of the first document is never parsed, so even broken syntax there
// raises no error and cannot replace a key.
TEST(YamlConfigLoader, OnlyTheFirstDocumentIsRead) {
  struct Case {
    const char* label;
    std::string yaml;
  };
  // Comments and a %YAML directive before the first "---" belong to the first document. The later
  // "--- [" starts a second document, which is not read.
  const Case cases[] = {
      {"second document replaces nothing", "host: first\n---\nhost: second\n"},
      {"syntax error after ---", "host: first\n---\n]{ not yaml\n"},
      {"syntax error after ...", "host: first\n...\n@bad\n"},
      {"explicit start, directive and comments first", "# settings\n%YAML 1.2\n---\nhost: first\n--- [\n"},
      {"CRLF line ends", "host: first\r\n---\r\n]\r\n"},
  };
  // All five cases expect the first document's host, whether the break is "---", "..." or a CRLF
  // "---".
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.yaml, "", "host", OptionKind::Text), "text: first") << c.label;
  }
}

// The same one-key document is sent in four encodings, and each must decode to the same UTF-8
// value. This pins that the encoding is detected from the byte-order mark, or its absence.
TEST(YamlConfigLoader, Encodings) {
  const std::string host = "host: \"Жира\"\n";
  // The lambda builds a UTF-16 stream: first the byte-order mark for the chosen order, then every
  // code unit as two bytes.
  auto utf16 = [&](bool bigEndian) {
    // Every character of `host` is in the Basic Multilingual Plane.
    std::u16string units = u"host: \"Жира\"\n";
    // The byte-order mark is FE FF for big endian and FF FE for little endian. The loader has to
    // read it to choose the byte order.
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // Because every character is in the Basic Multilingual Plane, each one is a single code unit,
    // so no surrogate pairs need building.
    for (char16_t u : units) {
      // Each unit is split into a high and a low byte. For example, 'h' is unit 0x0068: big endian
      // writes 00 68 and little endian writes 68 00.
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
  };
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8", host},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + host},
      {"UTF-16 little endian", utf16(false)},
      {"UTF-16 big endian", utf16(true)},
  };
  for (const auto& c : cases) {
    // The value was quoted, so the loader reads it as a YAML string, and it comes back as UTF-8
    // text whatever the input encoding was.
    EXPECT_EQ(resolve(c.bytes, "", "host", OptionKind::Text), "text: Жира") << c.label;
  }
  // A character outside the Basic Multilingual Plane travels as a surrogate pair.
  const std::string pair("\xFF\xFE" "a\0:\0 \0\x3D\xD8\x00\xDE", 12);
  // The 12 bytes are a 2-byte mark, three 2-byte units for "a: ", and two units that form one
  // surrogate pair. The expected value is the 4-byte UTF-8 form of that single character.
  EXPECT_EQ(resolve(pair, "", "a", OptionKind::Text), "text: \xF0\x9F\x98\x80") << "surrogate pair";
}

// The option kind decides which YAML types are accepted and how they are turned into the text that
// the command-line converters then parse.
TEST(YamlConfigLoader, ValuesForEachOptionKind) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string command;
    std::string option;
    OptionKind kind;
    std::string result;
  };
  // Bools of any case come back as lowercase "true" or "false". "yes" and "on" are not bools to
  // this loader, so they pass through as text. Floats asked for as integers round half to even:
  // 2.5 gives 2, 3.5 gives 4, -2.5 gives -2, .5 gives 0, while 2.51 gives 3. Numbers past 64 bits
  // are written out in full, so range checks are left to the converter.
  const Case cases[] = {
      // Text options take YAML strings only.
      {"plain text", "host: https://jira.example.com\n", "", "host", OptionKind::Text, "text: https://jira.example.com"},
      {"plain number as token", "token: 12345\n", "", "token", OptionKind::Text,
       "fails: expected a string but got a YAML integer"},
      {"double-quoted number as token", "token: \"12345\"\n", "", "token", OptionKind::Text, "text: 12345"},
      {"single-quoted number as token", "token: '12345'\n", "", "token", OptionKind::Text, "text: 12345"},
      {"number tagged !!str", "token: !!str 12345\n", "", "token", OptionKind::Text, "text: 12345"},
      {"literal block", "token: |\n  abc\n", "", "token", OptionKind::Text, "text: abc\n"},
      {"plain true as text", "host: true\n", "", "host", OptionKind::Text, "fails: expected a string but got a YAML bool"},
      {"plain float as text", "host: 1.5\n", "", "host", OptionKind::Text, "fails: expected a string but got a YAML float"},
      {"list as text", "host: [a]\n", "", "host", OptionKind::Text, "fails: expected a string but got a YAML sequence"},
      {"mapping as text", "host: {a: b}\n", "", "host", OptionKind::Text,
       "fails: expected a string but got a YAML mapping"},
      {"unknown tag", "host: !secret abc\n", "", "host", OptionKind::Text,
       "fails: expected a string but got a YAML value tagged !secret"},
      {"text tagged !!int", "host: !!int abc\n", "", "host", OptionKind::Text,
       "fails: expected a string but got a YAML value tagged !!int"},
      {"quoted null word is a text", "token: \"null\"\n", "", "token", OptionKind::Text, "text: null"},
      {"quoted empty text", "token: \"\"\n", "", "token", OptionKind::Text, "text: "},
      // Null values count as none.
      {"tilde", "token: ~\n", "", "token", OptionKind::Text, "none"},
      {"empty value", "token:\n", "", "token", OptionKind::Text, "none"},
      {"NULL", "dryRun: NULL\n", "", "dry-run", OptionKind::Flag, "none"},
      // Flags: YAML bools, or a text for the truth-word converter.
      {"true", "dryRun: true\n", "", "dry-run", OptionKind::Flag, "text: true"},
      {"TRUE", "dryRun: TRUE\n", "", "dry-run", OptionKind::Flag, "text: true"},
      {"False", "dryRun: False\n", "", "dry-run", OptionKind::Flag, "text: false"},
      {"yes is a text for the converter", "dryRun: yes\n", "", "dry-run", OptionKind::Flag, "text: yes"},
      {"on is a text for the converter", "dryRun: on\n", "", "dry-run", OptionKind::Flag, "text: on"},
      {"quoted true", "dryRun: \"true\"\n", "", "dry-run", OptionKind::Flag, "text: true"},
      {"integer as flag", "dryRun: 1\n", "", "dry-run", OptionKind::Flag, "fails: expected a bool but got a YAML integer"},
      {"help key", "help: true\n", "", "help", OptionKind::Flag, "text: true"},
      // Integers: YAML integers and floats become decimal text; texts go to the converter.
      {"integer", "sendEmail:\n  smtpPort: 587\n", "send-email", "smtp-port", OptionKind::Integer, "text: 587"},
      {"quoted integer", "sendEmail:\n  smtpPort: \"587\"\n", "send-email", "smtp-port", OptionKind::Integer,
       "text: 587"},
      {"whole float", "sendEmail:\n  smtpPort: 587.0\n", "send-email", "smtp-port", OptionKind::Integer, "text: 587"},
      {"half rounds down to even", "sendEmail: {smtpPort: 2.5}\n", "send-email", "smtp-port", OptionKind::Integer,
       "text: 2"},
      {"half rounds up to even", "sendEmail: {smtpPort: 3.5}\n", "send-email", "smtp-port", OptionKind::Integer,
       "text: 4"},
      {"negative half", "sendEmail: {smtpPort: -2.5}\n", "send-email", "smtp-port", OptionKind::Integer, "text: -2"},
      {"just above half", "sendEmail: {smtpPort: 2.51}\n", "send-email", "smtp-port", OptionKind::Integer, "text: 3"},
      {"exponent", "sendEmail: {smtpPort: 1e3}\n", "send-email", "smtp-port", OptionKind::Integer, "text: 1000"},
      {"leading dot", "sendEmail: {smtpPort: .5}\n", "send-email", "smtp-port", OptionKind::Integer, "text: 0"},
      {"infinity", "sendEmail: {smtpPort: -.inf}\n", "send-email", "smtp-port", OptionKind::Integer, "text: -Inf"},
      {"not a number", "sendEmail: {smtpPort: .NaN}\n", "send-email", "smtp-port", OptionKind::Integer, "text: NaN"},
      {"float beyond 64 bits", "sendEmail: {smtpPort: 1e20}\n", "send-email", "smtp-port", OptionKind::Integer,
       "text: 100000000000000000000"},
      {"hexadecimal", "sendEmail: {smtpPort: 0x1F}\n", "send-email", "smtp-port", OptionKind::Integer, "text: 31"},
      {"octal", "sendEmail: {smtpPort: 0o17}\n", "send-email", "smtp-port", OptionKind::Integer, "text: 15"},
      {"plus sign and leading zeros", "sendEmail: {smtpPort: +0025}\n", "send-email", "smtp-port",
       OptionKind::Integer, "text: 25"},
      {"negative", "sendEmail: {smtpPort: -1}\n", "send-email", "smtp-port", OptionKind::Integer, "text: -1"},
      {"integer beyond 64 bits stays for the converter", "sendEmail: {smtpPort: 99999999999999999999}\n",
       "send-email", "smtp-port", OptionKind::Integer, "text: 99999999999999999999"},
      {"words go to the converter", "sendEmail: {smtpPort: twenty}\n", "send-email", "smtp-port",
       OptionKind::Integer, "text: twenty"},
      {"bool as integer", "sendEmail: {smtpPort: true}\n", "send-email", "smtp-port", OptionKind::Integer,
       "fails: expected an integer but got a YAML bool"},
      // The map: a mapping of strings, or the command-line form.
      {"mapping", "departmentsJira:\n  guid-1: jira-a\n  guid-2: \"jira-b,jira-c\"\n", "", "departments-jira",
       OptionKind::Map, "entries: guid-1=jira-a guid-2=jira-b,jira-c"},
      {"empty mapping", "departmentsJira: {}\n", "", "departments-jira", OptionKind::Map, "entries:"},
      {"command-line form", "departmentsJira: \"a=b;c=d\"\n", "", "departments-jira", OptionKind::Map,
       "text: a=b;c=d"},
      {"integer value", "departmentsJira:\n  guid-1: 12\n", "", "departments-jira", OptionKind::Map,
       "fails: expected a mapping of strings but the key \"guid-1\" holds a YAML integer"},
      {"null value", "departmentsJira:\n  guid-1:\n", "", "departments-jira", OptionKind::Map,
       "fails: expected a mapping of strings but the key \"guid-1\" holds a YAML null"},
      {"integer key", "departmentsJira:\n  12: jira-a\n", "", "departments-jira", OptionKind::Map,
       "fails: expected a mapping of strings but got a key that is a YAML integer"},
      {"repeated key", "departmentsJira:\n  g: a\n  g: b\n", "", "departments-jira", OptionKind::Map,
       "fails: the mapping gives the key \"g\" more than once"},
      {"list", "departmentsJira: [a=b]\n", "", "departments-jira", OptionKind::Map,
       "fails: expected a mapping of strings or a string but got a YAML sequence"},
      // Lists: a YAML list of strings, or the command-line form; items reach
      // the converter joined by commas.
      {"YAML list", "processUsers:\n  keepAccounts:\n    - bot\n    - \"svc 1\"\n", "process-users",
       "keep-accounts", OptionKind::List, "text: bot,svc 1"},
      {"empty YAML list", "processUsers: {keepGroups: []}\n", "process-users", "keep-groups", OptionKind::List,
       "text: "},
      {"list as one text", "processUsers: {keepGroups: \"a,b\"}\n", "process-users", "keep-groups",
       OptionKind::List, "text: a,b"},
      {"item with a comma", "processUsers: {keepGroups: [\"a,b\"]}\n", "process-users", "keep-groups",
       OptionKind::List, "fails: expected a list of strings without commas but an item is \"a,b\""},
      {"number item", "processUsers: {keepGroups: [12]}\n", "process-users", "keep-groups", OptionKind::List,
       "fails: expected a list of strings but an item is a YAML integer"},
      {"mapping as list", "processUsers: {keepGroups: {a: b}}\n", "process-users", "keep-groups",
       OptionKind::List, "fails: expected a list of strings or a string but got a YAML mapping"},
  };
  // Section options pass their command name. Top-level options such as host and departments-jira
  // pass "".
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.yaml, c.command, c.option, c.kind), c.result) << c.label;
  }
}

// An option is found under the camelCase of its command-line name. A section option is found only
// inside the camelCase of its command's name, never at the top level, and a dotted key written
// flat matches nothing.
TEST(YamlConfigLoader, KeysOfOptions) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string command;
    std::string option;
    std::string result;
  };
  // A root mapping with an integer key fails to load, but a section with a non-text key is only
  // skipped and gives none. Duplicate keys are reported only when they are looked up.
  const Case cases[] = {
      {"top-level camel case", "dataFile: ./x.csv\n", "", "data-file", "text: ./x.csv"},
      {"command-line spelling matches nothing", "data-file: ./x.csv\n", "", "data-file", "none"},
      {"section option", "processUsers:\n  defaultGroups: g\n", "process-users", "default-groups", "text: g"},
      {"section option asked at the top level", "processUsers:\n  defaultGroups: g\n", "", "default-groups", "none"},
      {"top-level key does not serve a section", "defaultGroups: g\n", "process-users", "default-groups", "none"},
      {"dotted key written flat", "processUsers.defaultGroups: g\n", "process-users", "default-groups", "none"},
      {"section that is a text", "processUsers: g\n", "process-users", "default-groups", "none"},
      {"section with a non-text key is not entered", "processUsers:\n  1: x\n  defaultGroups: g\n", "process-users",
       "default-groups", "none"},
      {"null section", "processUsers:\n", "process-users", "default-groups", "none"},
      {"unknown keys are ignored", "colour: blue\nhost: h\n", "", "host", "text: h"},
      {"key given twice", "host: a\nhost: b\n", "", "host", "fails: the configuration file gives the key host more than once"},
      {"section given twice", "sendEmail: {from: a}\nsendEmail: {from: b}\n", "send-email", "from",
       "fails: the configuration file gives the key sendEmail more than once"},
      {"alias to an anchored value", "base: &h https://jira\nhost: *h\n", "", "host", "text: https://jira"},
      {"list holding itself", "host: &l [*l]\n", "", "host",
       "load error: yaml: line 1, column 12: the alias *l names a node that holds it"},
      {"alias before its anchor", "host: *h\nbase: &h x\n", "", "host",
       "load error: yaml: line 1, column 8: the alias *h names no anchor before it"},
      // The root and 999 lists are as deep as a file may nest.
      {"alias as deep as nesting may go", "a: &a " + std::string(999, '[') + "x" + std::string(999, ']') + "\nhost: *a\n",
       "", "host", "fails: expected a string but got a YAML sequence"},
      {"alias one level deeper", "a: &a " + std::string(999, '[') + "x" + std::string(999, ']') + "\nhost: [*a]\n",
       "", "host", "load error: yaml: line 2, column 9: the alias *a nests collections deeper than 1000 levels"},
      {"aliases nested in each other", "a: &a " + std::string(600, '[') + "x" + std::string(600, ']') + "\nb: &b " +
       std::string(300, '[') + "*a" + std::string(300, ']') + "\nc: &c [[*b]]\nd: " + std::string(98, '[') + "*c" +
       std::string(98, ']') + "\n",
       "", "host", "load error: yaml: line 4, column 103: the alias *c nests collections deeper than 1000 levels"},
  };
  // Every case here asks for a text option, so only key placement and alias handling vary.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.yaml, c.command, c.option, OptionKind::Text), c.result) << c.label;
  }
}

// lookupYAML splits the key on dots and walks one mapping per segment. It reports none for a
// missing key, a null, a step past a scalar, or a mapping that has a non-text key.
TEST(LookupYAML, Paths) {
  auto document = readFirstYAMLDocument(
      "a:\n  b:\n    c: deep\n  n: ~\n"
      "t: text\n"
      "odd: {1: one, b: two}\n"
      "\"x.y\": dotted\n");
  // The document must parse and hold values, or the triple dereference below would be invalid.
  ASSERT_TRUE(document.has_value() && document->has_value());
  // The three dereferences peel off, in turn, the read result, the optional document and the node
  // holder.
  const YAMLNode& values = ***document;
  struct Case {
    const char* label;
    std::string key;
    std::string result;  // the scalar found, or "<none>"
  };
  // "x.y" cannot be reached because the dot is always taken as a separator, even though the
  // document has a key with exactly that text.
  const Case cases[] = {
      {"three levels", "a.b.c", "deep"},
      {"mapping found", "a.b", "<mapping>"},
      {"null counts as none", "a.n", "<none>"},
      {"missing key", "a.x", "<none>"},
      {"past a text", "t.x", "<none>"},
      {"into a mapping with a non-text key", "odd.b", "<none>"},
      {"dotted key cannot be reached", "x.y", "<none>"},
      {"empty key", "", "<none>"},
  };
  for (const auto& c : cases) {
    auto found = lookupYAML(values, c.key);
    // The lookup itself succeeds for every case; "not found" shows up only as its empty inner
    // optional.
    ASSERT_TRUE(found.has_value()) << c.label;
    // A found node is shown as "<mapping>" when it is a mapping, and otherwise as its scalar text.
    std::string got = !*found                                           ? "<none>"
                      : (**found)->shape == YAMLNode::Shape::Mapping ? "<mapping>"
                                                                     : (**found)->text;
    EXPECT_EQ(got, c.result) << c.label;
  }
}

// Each hyphen is dropped and the character after it is uppercased. "a--b" becomes "aB" because the
// second hyphen is dropped as well, a leading "-x" becomes "X", and a trailing hyphen just
// disappears.
TEST(CamelCase, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"send-email-to-new", "sendEmailToNew"},
      {"process-users", "processUsers"},
      {"host", "host"},
      {"a--b", "aB"},
      {"-x", "X"},
      {"x-", "x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(camelCase(in), out) << in;
}

// Absolute paths are returned as typed, even with "..". Only a leading "~/" means home, and that
// path is joined to home and cleaned. Any other path is joined to the working directory and
// cleaned. When home or the working directory is unknown, the typed path comes back unchanged.
TEST(ConfigPath, Expansion) {
  const std::optional<std::string> home = "/home/admin";
  const std::optional<std::string> cwd = "/srv/staffsync/run";
  struct Case {
    const char* label;
    std::string typed;
    std::optional<std::string> home;
    std::optional<std::string> cwd;
    std::string expanded;
  };
  // Worked case: from /srv/staffsync/run, the first three ".." reach "/", and the fourth cannot
  // climb above the root, so the result is /etc/c.yaml.
  const Case cases[] = {
      {"absolute stays as typed", "/etc/staffsync/../config.yaml", home, cwd, "/etc/staffsync/../config.yaml"},
      {"home", "~/config.yaml", home, cwd, "/home/admin/config.yaml"},
      {"home, cleaned", "~/./conf//../config.yaml", home, cwd, "/home/admin/config.yaml"},
      {"home with a trailing slash", "~/config.yaml", "/home/admin/", cwd, "/home/admin/config.yaml"},
      {"home unknown", "~/config.yaml", std::nullopt, cwd, "~/config.yaml"},
      {"relative", "config/config.yaml", home, cwd, "/srv/staffsync/run/config/config.yaml"},
      {"relative with dot", "./config.yaml", home, cwd, "/srv/staffsync/run/config.yaml"},
      {"relative climbing out", "../../../../etc/c.yaml", home, cwd, "/etc/c.yaml"},
      {"tilde without slash is relative", "~", home, cwd, "/srv/staffsync/run/~"},
      {"tilde with a user name is relative", "~admin/c.yaml", home, cwd, "/srv/staffsync/run/~admin/c.yaml"},
      {"tilde later is plain", "conf/~/c.yaml", home, cwd, "/srv/staffsync/run/conf/~/c.yaml"},
      {"working directory unknown", "./config.yaml", home, std::nullopt, "./config.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandConfigPath(c.typed, c.home, c.cwd), c.expanded) << c.label;
  }
}

// Cleaning is purely textual. An empty path becomes ".", a relative path keeps the ".." it cannot
// resolve ("a/../.." gives ".."), and ".." at the root is dropped ("/../a" gives "/a").
TEST(ConfigPath, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},          {"//a//b/", "/a/b"},
      {"/../a", "/a"},    {"a/../..", ".."},  {"../a/./b", "../a/b"}, {"a/b/../../c", "c"},
      {"/a/b/..", "/a"},  {"a/..", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// Each test gets its own fresh temporary directory, so files written in one test cannot reach
// another.
class LoadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "config_file_test.XXXXXX";
    // mkdtemp replaces the Xs inside the buffer itself, which is why the same pattern string then
    // becomes the directory's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The whole directory is removed through the shell after every test.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string dir_;
};

TEST_F(LoadConfigFileTest, OpenAndReadFailures) {
  // "nope" does not exist, and the error quotes the path as given, with its "nope/.." kept.
  auto missing = LoadConfigFile(dir_ + "/nope/../missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/nope/../missing.yaml: no such file or directory");

  auto directory = LoadConfigFile(dir_);
  ASSERT_FALSE(directory.has_value());
  // A directory opens but cannot be read, so this failure is reported as a read inside "yaml:"
  // rather than as an open error.
  EXPECT_EQ(directory.error().Text(), "yaml: read " + dir_ + ": is a directory");
}

TEST_F(LoadConfigFileTest, RelativeAndHomePaths) {
  write("config.yaml", "host: from-file\n");
  std::string resolved;

  // The working directory is switched to the temporary one so the relative path resolves there. It
  // is restored before the result is checked, so a failing check cannot leave the process in the
  // temporary directory.
  char* oldCwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto relative = LoadConfigFile("./sub/../config.yaml");
  ASSERT_EQ(chdir(oldCwd), 0);
  std::free(oldCwd);
  EXPECT_EQ(describe(relative, "", "host", OptionKind::Text), "text: from-file") << "relative";

  const char* oldHome = std::getenv("HOME");
  // The old value is copied, because setenv may invalidate the pointer that getenv returned.
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", dir_.c_str(), 1);
  auto fromHome = LoadConfigFile("~/config.yaml");
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(describe(fromHome, "", "host", OptionKind::Text), "text: from-file") << "home";

  // An empty path means no file at all, which gives no resolver rather than an error.
  EXPECT_EQ(describe(LoadConfigFile(""), "", "host", OptionKind::Text), "no resolver") << "empty path";
}

TEST(YamlConfigFuzzTarget, ReplaysItsSeedsAndRegressions) {
  // The fuzz target's entry point, compiled into this file by the include above, is run over each
  // stored input for "yaml_config", so every crash that was once found is checked again on each
  // build.
  staffsync::testing::ReplayFuzzInputs("yaml_config", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace staffsync::main
