/*
 * Parses the program's arguments against the Options() and Commands() tables, then fills what the
 * line left unset from the configuration file. Reader's constructor writes every default into its
 * ParseOutcome. Read classifies each argument as "--", a long option, a short cluster or a word,
 * and a word chooses the command. set_ records which options the line itself gave, so resolveAll
 * offers only the rest to the resolver. Read must finish before resolveAll, because which sections
 * are offered depends on the chosen command. The first failure stops parsing and becomes the
 * message.
 */
#include "main/cli_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <type_traits>
#include <variant>

#include "main/option_values.hpp"
#include "main/settings_model.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

using tools::Quote;

namespace {

constexpr std::string_view kMaskedSecret = "********";

// Characters of `s`, for edit distances that count characters. A byte that
// starts no valid sequence gets a number of its own above the code points.
std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    std::uint32_t r = 0;
    // A zero decode length marks an invalid byte. It gets 0x110000 plus its value, above the last
    // code point 0x10FFFF. It then matches only the same invalid byte, never a real character.
    if (tools::DecodeRune(s, r) == 0) r = 0x110000 + static_cast<unsigned char>(s[0]);
    out.push_back(r);
    s.remove_prefix(tools::CharLength(s));
  }
  return out;
}

// A single-row edit distance: row[j] holds the distance of x's first i characters to y's first j.
// diagonal keeps the previous row's row[j-1] before it is overwritten. For example, "kitten"
// against "sitting" gives 3.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  auto x = runes(a);
  auto y = runes(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// `message` followed by the candidates that begin with `typed` or lie within
// two edits of it, in the order given.
std::string withSuggestion(std::string message, std::string_view typed,
                           const std::vector<std::string>& candidates) {
  std::vector<std::string> close;
  for (const std::string& c : candidates) {
    // Swapping two characters costs two edits, so "--hots" still suggests "--host". An empty
    // `typed` is a prefix of every candidate, so all of them are listed.
    if (c.starts_with(typed) || levenshtein(typed, c) < 3) close.push_back(Quote(c));
  }
  if (close.size() == 1) return message + ", did you mean " + close[0] + "?";
  if (close.size() > 1) {
    message += ", did you mean one of ";
    for (std::size_t i = 0; i < close.size(); ++i) {
      if (i > 0) message += ", ";
      message += close[i];
    }
    message += "?";
  }
  return message;
}

// "--name: " and the converter's message.
std::string optionError(const OptionDef& o, Error cause) {
  return Error::Wrap("--" + std::string(o.longName) + ": %w", std::move(cause)).Text();
}

std::size_t indexOf(const OptionDef& o) {
  // The option's position in the table, found by pointer difference. It is valid only when `o` is
  // an element of Options() itself; set_ is indexed by it.
  return static_cast<std::size_t>(&o - Options().data());
}

// The whole UTF-8 character that starts at `s[pos]`.
std::string_view charAt(std::string_view s, std::size_t pos) {
  return s.substr(pos, tools::CharLength(s.substr(pos)));
}

class Reader {
 public:
  explicit Reader(const std::vector<std::string>& args) : args_(args), set_(Options().size()) {
    for (const OptionDef& o : Options()) {
      if (!o.field) continue;
      // The table's default, or the zero value where it gives none.
      std::visit(
          [](auto alt) {
            if constexpr (std::is_pointer_v<decltype(alt)>) *alt = {};
          },
          o.field(out_.cli));
      // Defaults go through StoreValue directly rather than store(), so set_ stays false and the
      // configuration file can still replace them. The result of a default's conversion is
      // ignored.
      if (o.defaultValue) (void)StoreValue(o, *o.defaultValue, out_.cli);
    }
  }

  // Reads every argument; false on the first error (in out_.message).
  bool Read() {
    // next_ is a member so that storeNext can consume the following argument. The index advances
    // inside the body, not in the loop header.
    for (next_ = 0; next_ < args_.size();) {
      const std::string& arg = args_[next_++];
      bool ok = true;
      // After "--", every argument, even one beginning with "-", is read as a word. A second "--"
      // is therefore an unexpected argument.
      if (!endOfOptions_ && arg == "--") {
        endOfOptions_ = true;
      } else if (!endOfOptions_ && arg.size() > 2 && arg.starts_with("--")) {
        ok = readLong(arg);
      } else if (!endOfOptions_ && arg.size() > 1 && arg[0] == '-') {
        ok = readShort(arg);
      } else {
        ok = readWord(arg);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool HelpAsked() const { return help_; }
  const CommandDef* Chosen() const { return chosen_; }
  bool IsSet(const OptionDef& o) const { return set_[indexOf(o)]; }
  ParseOutcome& Out() { return out_; }

  bool Fail(std::string message) {
    out_.message = std::move(message);
    return false;
  }

 private:
  bool known(const OptionDef& o) const {
    // Options of a command's own section are known only after that command's word has been read.
    // Given before it, they are unknown flags.
    return o.section == Section::Top ||
           (chosen_ && chosen_->ownSection && *chosen_->ownSection == o.section);
  }

  std::vector<std::string> knownForms() const {
    std::vector<std::string> forms;
    for (const OptionDef& o : Options()) {
      if (!known(o)) continue;
      forms.push_back("--" + std::string(o.longName));
      if (o.shortName) forms.push_back(std::string("-") + o.shortName);
    }
    return forms;
  }

  bool unknownFlag(const std::string& typed) {
    return Fail(withSuggestion("unknown flag " + typed, typed, knownForms()));
  }

  bool store(const OptionDef& o, std::string_view value) {
    if (auto stored = StoreValue(o, value, out_.cli); !stored) {
      return Fail(optionError(o, std::move(stored.error())));
    }
    set_[indexOf(o)] = true;
    // An option with no field stores nothing into cli. Instead its flag value becomes help_.
    if (!o.field) help_ = *ParseFlag(value);
    return true;
  }

  // The value of a text, integer or map option given without "=": the next
  // argument, unless there is none or it looks like an option.
  bool storeNext(const OptionDef& o) {
    // An argument beginning with "-" is never taken as the value. A negative integer or a text
    // starting with "-" must therefore be written with "=".
    if (next_ < args_.size() && !args_[next_].starts_with("-")) return store(o, args_[next_++]);
    const bool atEnd = next_ >= args_.size();
    // A secret typed in the wrong place must not be echoed back (cron mails
    // standard error); the message keeps its shape with the value masked.
    const std::string got = atEnd ? "EOL" : o.secret ? std::string(kMaskedSecret) : args_[next_];
    const std::string name = "--" + std::string(o.longName);
    std::string message;
    if (o.kind == OptionKind::Map) {
      message = "missing value, expecting \"<key>=<value>;...\"";
    } else {
      const char* type = o.kind == OptionKind::Integer ? "int" : "string";
      const char* what = atEnd                              ? "<EOL>"
                         : args_[next_].starts_with("--") ? "long flag"
                                                          : "short flag";
      message = std::string("expected ") + type + " value but got " + Quote(got) + " (" + what + ")";
    }
    // For example, "--name -x" for a text option gives: --name: expected string value but got "-x"
    // (short flag); perhaps try --name="-x"?
    if (!atEnd) message += "; perhaps try " + name + "=" + Quote(got) + "?";
    return Fail(name + ": " + message);
  }

  bool readLong(const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const OptionDef* found = nullptr;
    for (const OptionDef& o : Options()) {
      // There is no break, so if several known entries share a long name, the last one in table
      // order wins.
      if (o.longName == name && known(o)) found = &o;
    }
    if (!found) return unknownFlag("--" + std::string(name));
    // "--name=" stores an empty text. For a flag, "--flag=false" hands "false" to the converter
    // instead of the implied "true".
    if (eq != std::string_view::npos) return store(*found, body.substr(eq + 1));
    if (found->kind == OptionKind::Flag) return store(*found, "true");
    return storeNext(*found);
  }

  bool readShort(const std::string& arg) {
    for (std::size_t pos = 1; pos < arg.size();) {
      const OptionDef* found = nullptr;
      for (const OptionDef& o : Options()) {
        // arg[pos] is a single byte, so a multibyte character never matches. The error still names
        // the whole character through charAt.
        if (o.shortName != 0 && o.shortName == arg[pos] && known(o)) found = &o;
      }
      // Appended, not "-" + std::string: that form trips GCC 12's -Wrestrict at -O3.
      if (!found) return unknownFlag(std::string("-").append(charAt(arg, pos)));
      if (found->kind == OptionKind::Flag) {
        if (!store(*found, "true")) return false;
        ++pos;  // a flag may be followed by further short forms
        continue;
      }
      // The rest of the cluster is the value. For example, with a flag a and a value option x,
      // "-axvalue" stores a, then gives x "value". Only when x ends the cluster is the next
      // argument read.
      if (pos + 1 < arg.size()) return store(*found, std::string_view(arg).substr(pos + 1));
      return storeNext(*found);
    }
    return true;
  }

  bool readWord(const std::string& arg) {
    // Only one command word is allowed; any later word is an error.
    if (chosen_) return Fail("unexpected argument " + arg);
    chosen_ = FindCommand(arg);
    if (chosen_) return true;
    std::vector<std::string> names;
    for (const CommandDef& c : Commands()) names.emplace_back(c.name);
    return Fail(withSuggestion("unexpected argument " + arg, arg, names));
  }

  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  std::vector<bool> set_;
  ParseOutcome out_;
  const CommandDef* chosen_ = nullptr;
  bool endOfOptions_ = false;
  bool help_ = false;
};

// Offers `o` to the configuration file when the command line left it unset.
bool resolveOne(Reader& reader, const ConfigResolver& resolver, const OptionDef& o) {
  // A value given on the command line is never overridden by the file.
  if (reader.IsSet(o)) return true;
  const std::string name = "--" + std::string(o.longName);
  auto found = resolver(SectionCommand(o.section), o.longName, o.kind);
  if (!found) return reader.Fail(name + ": " + found.error().Text());
  // The file has no value or a null one, so the default set by Reader's constructor stays.
  if (!*found) return true;
  const ConfigValue& value = **found;
  config::Cli& cli = reader.Out().cli;
  // File text goes through the same converter as a typed "=value", so the same forms and errors
  // apply.
  if (value.text) {
    auto stored = StoreValue(o, *value.text, cli);
    return stored ? true : reader.Fail(optionError(o, std::move(stored.error())));
  }
  // A field-less option given as a mapping is passed over without an error.
  if (!o.field) return true;
  FieldRef field = o.field(cli);
  if (auto* map = std::get_if<std::map<std::string, std::string>*>(&field)) {
    (*map)->clear();
    for (const auto& [k, v] : value.entries) (**map)[k] = v;
    return true;
  }
  return reader.Fail(name + ": expected a value for a " +
                     std::string(o.kind == OptionKind::Flag ? "bool" : "scalar") +
                     " option but got a mapping");
}

bool resolveAll(Reader& reader, const ConfigResolver& resolver) {
  const CommandDef* chosen = reader.Chosen();
  // Stops at the first option in the section whose resolution fails, leaving that failure's
  // message.
  auto offer = [&](Section section) {
    for (const OptionDef& o : Options()) {
      if (o.section == section && !resolveOne(reader, resolver, o)) return false;
    }
    return true;
  };
  if (!offer(Section::Top)) return false;
  if (chosen && chosen->ownSection && !offer(*chosen->ownSection)) return false;
  // The send-email options are also the welcome-mail settings, so they are offered whatever
  // command was chosen. They are skipped here only when the chosen command's own section already
  // offered them.
  if (!(chosen && chosen->ownSection == Section::SendEmail) && !offer(Section::SendEmail)) {
    return false;
  }
  return true;
}

}  // namespace

std::string ExpectedCommandsMessage() {
  std::string message = "expected one of ";
  bool first = true;
  for (const CommandDef& c : Commands()) {
    if (!first) message += ",  ";
    message += Quote(c.name);
    first = false;
  }
  return message;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const ConfigLoader& loader) {
  Reader reader(args);
  ParseOutcome& out = reader.Out();
  if (!reader.Read()) {
    out.kind = ParseOutcome::Kind::Error;
    return std::move(out);
  }
  // Recorded before the help check, so that help can name the command given on the line.
  if (reader.Chosen()) out.command = std::string(reader.Chosen()->name);
  if (reader.HelpAsked()) {
    out.kind = ParseOutcome::Kind::Help;
    return std::move(out);
  }
  // Preset to Error so that every early return below reports an error; only the final path
  // switches to Run.
  out.kind = ParseOutcome::Kind::Error;
  if (!out.cli.ConfigFile.empty()) {
    auto loaded = loader(out.cli.ConfigFile);
    if (!loaded) {
      out.message = loaded.error().Text();
      return std::move(out);
    }
    // A loader that returns no resolver, for an empty file or null document, is not an error, and
    // resolution is skipped. A missing command is reported only after the file has been checked.
    if (*loaded && !resolveAll(reader, **loaded)) return std::move(out);
  }
  if (!reader.Chosen()) {
    out.message = ExpectedCommandsMessage();
    return std::move(out);
  }
  out.kind = ParseOutcome::Kind::Run;
  return std::move(out);
}

}  // namespace staffsync::main
