#include "main/yaml_document.hpp"

#include <libfyaml.h>

#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "tools/text.hpp"

namespace staffsync::main {
namespace {

Result<std::string> decodeUTF16(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return Fail("yaml: invalid UTF-16: incomplete character at the end of the stream");
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    return (std::uint32_t{hi} << 8) | lo;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return Fail("yaml: invalid UTF-16: unexpected low surrogate");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return Fail("yaml: invalid UTF-16: high surrogate without its low surrogate");
      std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return Fail("yaml: invalid UTF-16: high surrogate without its low surrogate");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    tools::AppendRune(out, u);
  }
  return out;
}

// libfyaml's parser with a diagnostic object that collects its errors instead
// of printing them, both released when this goes out of scope.
class Reader {
 public:
  explicit Reader(std::string_view text) {
    fy_diag_cfg diagCfg;
    fy_diag_cfg_default(&diagCfg);
    diagCfg.fp = nullptr;
    diagCfg.output_fn = &Reader::capture;  // anything printed despite collecting lands here
    diagCfg.user = &printed_;
    diagCfg.level = FYET_ERROR;
    diagCfg.colorize = false;
    diag_ = fy_diag_create(&diagCfg);
    if (diag_ == nullptr) return;
    fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg parseCfg{};
    parseCfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    parseCfg.diag = diag_;
    parser_ = fy_parser_create(&parseCfg);
    if (parser_ != nullptr && fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~Reader() {
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Ready() const { return parser_ != nullptr; }

  // The next event, or nullptr at a failure (and after the stream's end).
  fy_event* Next() { return fy_parser_parse(parser_); }
  void Release(fy_event* event) { fy_parser_event_free(parser_, event); }

  // The reader's own account of why it stopped: each collected error as
  // "line L, column C: <description>", one per line, indented after the first.
  Error Failure() const {
    std::string text;
    void* cursor = nullptr;
    while (const fy_diag_error* e = fy_diag_errors_iterate(diag_, &cursor)) {
      if (e->type < FYET_ERROR) continue;
      text += text.empty() ? "yaml: " : "\n  ";
      if (e->line > 0) text += "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) + ": ";
      text += e->msg != nullptr ? e->msg : "syntax error";
    }
    if (text.empty() && !printed_.empty()) {
      std::string_view what = printed_;
      while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.remove_suffix(1);
      text = "yaml: " + std::string(what);
    }
    if (text.empty()) text = "yaml: the reader stopped without a description";
    return Error(std::move(text));
  }

 private:
  static void capture(fy_diag*, void* user, const char* buf, size_t len) {
    static_cast<std::string*>(user)->append(buf, len);
  }

  std::string printed_;
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

std::string tokenText(fy_token* token) {
  if (token == nullptr) return {};
  size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text == nullptr ? std::string() : std::string(text, length);
}

// A scalar's text, read chunk by chunk: fy_token_get_text loses a buffer on
// long values with escapes, the iterator does not.
Result<std::string> scalarText(fy_token* token) {
  if (token == nullptr) return std::string();
  fy_token_iter* iter = fy_token_iter_create(token);
  if (iter == nullptr) return Fail("yaml: the reader could not give a value's text");
  std::string text;
  const fy_iter_chunk* chunk = nullptr;
  int err = 0;
  while ((chunk = fy_token_iter_chunk_next(iter, chunk, &err)) != nullptr) text.append(chunk->str, chunk->len);
  fy_token_iter_destroy(iter);
  if (err != 0) return Fail("yaml: the reader could not give a value's text");
  return text;
}

Error failureAt(const fy_mark* at, std::string_view what) {
  if (at == nullptr) return Error("yaml: " + std::string(what));
  return Error("yaml: line " + std::to_string(at->line + 1) + ", column " + std::to_string(at->column + 1) + ": " +
               std::string(what));
}

// YAML's printable characters: tab, line feed, carriage return and the
// printable rest of Unicode.
bool isPrintable(std::uint32_t rune) {
  return rune == 0x09 || rune == 0x0A || rune == 0x0D || (rune >= 0x20 && rune <= 0x7E) || rune == 0x85 ||
         (rune >= 0xA0 && rune <= 0xD7FF) || (rune >= 0xE000 && rune <= 0xFFFD) || rune >= 0x10000;
}

// A YAML stream is printable Unicode text. libfyaml takes stray bytes into
// plain values, loops for ever on some after a "%" and crashes on some NUL
// bytes, so anything else is refused before it reads a byte.
Status checkCharacters(std::string_view text) {
  int line = 1, column = 1;
  while (!text.empty()) {
    std::uint32_t rune = 0;
    const std::size_t length = tools::DecodeRune(text, rune);
    if (length == 0 || !isPrintable(rune)) {
      return Fail(fmt::format("yaml: line {}, column {}: {}", line, column,
                              length == 0 ? std::string("invalid UTF-8 byte")
                                          : fmt::format("character U+{:04X} is not allowed", rune)));
    }
    if (rune == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    text.remove_prefix(length);
  }
  return {};
}

// Deeper nesting is refused: no configuration needs it, and the tree is
// released recursively. An alias counts at the depth of what it names: a
// node shared by aliases is released once, but through the deepest of them.
constexpr std::size_t kMaxDepth = 1000;

// Builds the tree from the parser's events, one node at a time.
class TreeBuilder {
 public:
  // A new node from a scalar or collection start event; its anchor, if any,
  // is remembered for `Finish`.
  std::shared_ptr<YAMLNode> Start(fy_event* event, YAMLNode::Shape shape) {
    auto node = std::make_shared<YAMLNode>();
    node->shape = shape;
    node->tag = tokenText(fy_event_get_tag_token(event));
    if (const fy_mark* at = fy_event_start_mark(event)) {
      node->line = at->line + 1;
      node->column = at->column + 1;
    }
    return node;
  }

  void Open(std::shared_ptr<YAMLNode> node, std::string anchor) {
    open_.push_back({std::move(node), std::move(anchor), nullptr, 0});
  }

  // Closes the innermost collection and places it in its parent.
  void Close() {
    Pending done = std::move(open_.back());
    open_.pop_back();
    Place(done.node, done.anchor, done.height + 1);
  }

  // Places a finished node that holds `height` levels of collections (0 for
  // a scalar) under the innermost open collection (or as the root), and
  // names it after `anchor` for later aliases.
  void Place(YAMLNodePtr node, const std::string& anchor, std::size_t height) {
    if (!anchor.empty()) anchors_[anchor] = {node, height};
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Pending& parent = open_.back();
    if (height > parent.height) parent.height = height;
    if (parent.node->shape == YAMLNode::Shape::Sequence) {
      parent.node->items.push_back(std::move(node));
    } else if (!parent.key) {
      parent.key = std::move(node);
    } else {
      parent.node->entries.emplace_back(std::move(parent.key), std::move(node));
      parent.key = nullptr;
    }
  }

  // The finished node named `anchor` with the levels of collections it
  // holds; a null node when the anchor is unknown or still open.
  struct Named {
    YAMLNodePtr node;
    std::size_t height = 0;
  };
  Named Anchored(const std::string& anchor) const {
    auto found = anchors_.find(anchor);
    return found == anchors_.end() ? Named{} : found->second;
  }

  // The number of collections open around the next node.
  std::size_t Depth() const { return open_.size(); }

  // True while the collection named `anchor` is still being read.
  bool IsOpen(const std::string& anchor) const {
    for (const Pending& p : open_) {
      if (p.anchor == anchor) return true;
    }
    return false;
  }

  YAMLNodePtr Root() const { return root_; }

 private:
  struct Pending {
    std::shared_ptr<YAMLNode> node;
    std::string anchor;
    YAMLNodePtr key;         // a mapping's key waiting for its value
    std::size_t height = 0;  // the most levels of collections in one of its nodes so far
  };
  std::vector<Pending> open_;
  std::map<std::string, Named> anchors_;
  YAMLNodePtr root_;
};

// One event's share of the tree. True when the first document is complete.
Result<bool> applyEvent(fy_event* event, TreeBuilder& tree) {
  const bool opens = event->type == FYET_SEQUENCE_START || event->type == FYET_MAPPING_START;
  if (opens && tree.Depth() >= kMaxDepth) {
    return Fail(failureAt(fy_event_start_mark(event),
                          "collections nested deeper than " + std::to_string(kMaxDepth) + " levels"));
  }
  switch (event->type) {
    case FYET_SCALAR: {
      auto node = tree.Start(event, YAMLNode::Shape::Scalar);
      fy_token* value = event->scalar.value;
      auto text = scalarText(value);
      if (!text) return Fail(std::move(text.error()));
      node->text = std::move(*text);
      node->plain = value == nullptr || fy_scalar_token_get_style(value) == FYSS_PLAIN;
      tree.Place(std::move(node), tokenText(event->scalar.anchor), 0);
      return false;
    }
    case FYET_SEQUENCE_START:
      tree.Open(tree.Start(event, YAMLNode::Shape::Sequence), tokenText(event->sequence_start.anchor));
      return false;
    case FYET_MAPPING_START:
      tree.Open(tree.Start(event, YAMLNode::Shape::Mapping), tokenText(event->mapping_start.anchor));
      return false;
    case FYET_SEQUENCE_END:
    case FYET_MAPPING_END:
      tree.Close();
      return false;
    case FYET_ALIAS: {
      std::string anchor = tokenText(event->alias.anchor);
      TreeBuilder::Named target = tree.Anchored(anchor);
      if (!target.node && tree.IsOpen(anchor)) {
        return Fail(failureAt(fy_event_start_mark(event), "the alias *" + anchor + " names a node that holds it"));
      }
      if (!target.node) {
        return Fail(failureAt(fy_event_start_mark(event), "the alias *" + anchor + " names no anchor before it"));
      }
      if (tree.Depth() + target.height > kMaxDepth) {
        return Fail(failureAt(fy_event_start_mark(event), "the alias *" + anchor + " nests collections deeper than " +
                                                              std::to_string(kMaxDepth) + " levels"));
      }
      tree.Place(std::move(target.node), "", target.height);
      return false;
    }
    case FYET_DOCUMENT_END:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> decodeYAMLStream(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return decodeUTF16(bytes.substr(2), /*bigEndian=*/true);
  if (bytes.starts_with("\xFF\xFE")) return decodeUTF16(bytes.substr(2), /*bigEndian=*/false);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

Result<std::optional<YAMLNodePtr>> readFirstYAMLDocument(std::string_view text) {
  if (Status valid = checkCharacters(text); !valid) return Fail(std::move(valid.error()));
  Reader reader(text);
  if (!reader.Ready()) return Fail("yaml: the YAML reader could not be set up");
  TreeBuilder tree;
  while (true) {
    fy_event* event = reader.Next();
    if (event == nullptr) return Fail(reader.Failure());
    const bool streamEnd = event->type == FYET_STREAM_END;
    Result<bool> done = applyEvent(event, tree);
    reader.Release(event);
    if (!done) return Fail(std::move(done.error()));
    // The reader is not asked for more once the first document has ended.
    if (*done) return tree.Root();
    if (streamEnd) return std::nullopt;
  }
}

}  // namespace staffsync::main
