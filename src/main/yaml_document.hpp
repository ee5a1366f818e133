// The bytes of a YAML configuration file turned into the tree of its first
// document. The YAML reader is libfyaml; this is the only file that speaks to
// it, and its diagnostics come back as our errors, never on standard error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/error.hpp"

namespace staffsync::main {

struct YAMLNode;
// Nodes are shared: an alias is the node its anchor names, never a copy, so a
// file of nested aliases cannot grow the tree beyond the file's own size.
using YAMLNodePtr = std::shared_ptr<const YAMLNode>;

// One node as written, before any typing by a schema.
struct YAMLNode {
  enum class Shape { Scalar, Sequence, Mapping };
  Shape shape = Shape::Scalar;
  // The resolved tag ("tag:yaml.org,2002:str", "!", "!local"), "" when none
  // was written.
  std::string tag;
  // For a scalar: its text, and whether it was written plain (unquoted, not a
  // block scalar); an empty value ("key:") is a plain empty scalar.
  std::string text;
  bool plain = true;
  std::vector<YAMLNodePtr> items;                              // a sequence
  std::vector<std::pair<YAMLNodePtr, YAMLNodePtr>> entries;    // a mapping, in file order
  int line = 0;                                                // 1-based place in the file
  int column = 0;
};

// Decodes `bytes`: UTF-16 (big or little endian) when they begin with its
// byte-order mark, else UTF-8 (a UTF-8 byte-order mark is dropped). Fails with
// an error beginning "yaml: " on malformed UTF-16.
[[nodiscard]] Result<std::string> decodeYAMLStream(std::string_view bytes);

// Reads the first document of the UTF-8 `text`; the reader stops where that
// document ends, so nothing after it is parsed. Nothing when the stream holds
// no document. A syntax error or an alias to no (or an unfinished) anchor
// fails with "yaml: line L, column C: <the reader's description>"; further
// descriptions follow on indented lines. So does a tree deeper than 1,000
// levels of collections, an alias counting at the full depth of the node it
// names, so that every tree returned is at most that deep.
[[nodiscard]] Result<std::optional<YAMLNodePtr>> readFirstYAMLDocument(std::string_view text);

}  // namespace staffsync::main
