/*
 * Reads a state document along a fast path. streamJson, a small JSON scanner, feeds events to
 * Reader, which uses nlohmann's SAX handler names and builds a StateDocument, checking each member
 * as it arrives. Reader tracks its position with a stack of Where values and records the members
 * seen in one bitmask per kind of object. It builds each step, failure and last-run record in
 * scratch fields, which are committed only when their object closes. Any input outside the narrow
 * shape of state files, or any value a check refuses, yields nullopt so the caller can use its
 * full reader. Finish adds the checks on the root.
 */
#include "tools/state/state_stream.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/state/state_time.hpp"

namespace staffsync::tools {

namespace {

using Json = nlohmann::json;

// Mirrors the bounds the full reader checks.
constexpr std::uint64_t kMaxCount = 10'000'000;
// 10^18 stays below the largest std::int64_t (about 9.2·10^18), so the cast in rootScalar keeps
// the value.
constexpr std::uint64_t kMaxGeneration = 1'000'000'000'000'000;

// One scalar JSON value as the parser hands it over.
struct Scalar {
  enum Kind { kNull, kBool, kUnsigned, kOther, kString } Type = kNull;
  bool Bool = false;
  std::uint64_t Unsigned = 0;
  // Points at streamJson's buffer, which is cleared before each string, so it is good only within
  // one callback; handlers move from it.
  std::string* Text = nullptr;  // the parser's buffer: may be moved from
};

// Collects the document from JSON events, named as nlohmann's SAX interface
// names them. Any event that the
// full reader would refuse, or that this reader does not need to handle
// (a member given twice), stops the parse: the caller falls back.
class Reader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool v) { return scalar(Scalar{Scalar::kBool, v, 0, nullptr}); }
  // Negative values become kOther, which each numeric member refuses.
  bool number_integer(number_integer_t v) {
    // The parser reports non-negative numbers as unsigned.
    return v >= 0 ? scalar(Scalar{Scalar::kUnsigned, false, static_cast<std::uint64_t>(v), nullptr})
                  : scalar(Scalar{Scalar::kOther, false, 0, nullptr});
  }
  bool number_unsigned(number_unsigned_t v) { return scalar(Scalar{Scalar::kUnsigned, false, v, nullptr}); }
  bool number_float(number_float_t, const string_t&) { return scalar(Scalar{Scalar::kOther, false, 0, nullptr}); }
  bool string(string_t& v) { return scalar(Scalar{Scalar::kString, false, 0, &v}); }
  // Binary values never occur in a state file, so one stops the parse.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The document, once the parse went through.
  std::optional<StateDocument> Finish();

 private:
  // kTop is before the root object; kSkip is inside a container whose whole content is ignored.
  enum class Where { kTop, kRoot, kSteps, kStep, kFailure, kLastRun, kSkip };

  // Members, one bit each, per object kind.
  enum RootField : unsigned {
    // Each root member gets its own bit in rootSeen_, so a member given twice is caught by mark.
    kFormat = 1, kVersion = 2, kGeneration = 4, kDay = 8, kWorking = 16, kLastRun = 32, kSuccess = 64, kSteps = 128,
  };
  enum StepField : unsigned { kLogin = 1, kStepName = 2, kState = 4, kAttempts = 8, kFirst = 16, kLast = 32 };
  enum FailureField : unsigned { kAt = 1, kError = 2, kUnknown = 4 };
  enum LastRunField : unsigned { kStarted = 1, kFinished = 2, kExit = 4, kOutcome = 8, kFolder = 16 };

  bool scalar(const Scalar& v);
  bool open(bool object);
  bool close();
  // Marks `bit` of `seen` for the current member; false when it was seen.
  static bool mark(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }
  bool rootScalar(const Scalar& v);
  bool stepScalar(const Scalar& v);
  bool failureScalar(const Scalar& v);
  bool lastRunScalar(const Scalar& v);
  static std::optional<std::int64_t> time(const Scalar& v) {
    if (v.Type != Scalar::kString) return std::nullopt;
    return ParseStateTime(*v.Text);
  }

  std::vector<Where> stack_{Where::kTop};
  // Counts the skipped container and those open inside it: for "x":{"a":[1]}, the object sets 1
  // and the array makes 2. The two closes bring it to 1 and then 0, and only the last pops kSkip.
  std::size_t skipDepth_ = 0;
  // The last key read. Inside arrays it still holds the array's own key, which is why the kSteps
  // case never looks at it.
  std::string key_;

  StateDocument document_;
  unsigned rootSeen_ = 0;
  bool formatOk_ = false;
  std::uint64_t version_ = 0;
  bool generationOk_ = false;
  bool done_ = false;

  PendingStep step_;
  unsigned stepSeen_ = 0;
  // Points at step_.First or step_.Last, set when a failure object opens and used when it closes.
  std::optional<StepFailure>* failureTarget_ = nullptr;
  StepFailure failure_;
  unsigned failureSeen_ = 0;
  LastRun lastRun_;
  unsigned lastRunSeen_ = 0;
};

bool Reader::key(string_t& k) {
  // Taking the buffer by move is fine, since streamJson clears it before the next string.
  key_ = std::move(k);
  return true;
}

bool Reader::scalar(const Scalar& v) {
  switch (stack_.back()) {
    // A document whose top value is a scalar is refused.
    case Where::kTop: return false;  // the document is an object
    case Where::kRoot: return rootScalar(v);
    case Where::kSteps: return false;  // every step is an object
    case Where::kStep: return stepScalar(v);
    case Where::kFailure: return failureScalar(v);
    case Where::kLastRun: return lastRunScalar(v);
    case Where::kSkip: return true;
  }
  return false;
}

bool Reader::rootScalar(const Scalar& v) {
  if (key_ == "format") {
    if (!mark(rootSeen_, kFormat)) return false;
    // Any other format value stops the parse at once.
    formatOk_ = v.Type == Scalar::kString && *v.Text == kStateFormat;
    return formatOk_;
  }
  if (key_ == "version") {
    if (!mark(rootSeen_, kVersion) || v.Type != Scalar::kUnsigned) return false;
    version_ = v.Unsigned;
    return true;
  }
  if (key_ == "generation") {
    // Ignored in a version-1 file, whatever it holds; checked at the end.
    if (!mark(rootSeen_, kGeneration)) return false;
    // An out-of-range or non-numeric generation is accepted here and leaves generationOk_ false.
    // Finish then refuses it unless the file is version 1.
    generationOk_ = v.Type == Scalar::kUnsigned && v.Unsigned <= kMaxGeneration;
    if (generationOk_) document_.Generation = static_cast<std::int64_t>(v.Unsigned);
    return true;
  }
  if (key_ == "lastCompletedDay") {
    if (!mark(rootSeen_, kDay)) return false;
    // null leaves the field as RunState's default.
    if (v.Type == Scalar::kNull) return true;
    if (v.Type != Scalar::kString || !IsCalendarDay(*v.Text)) return false;
    document_.State.LastCompletedDay = std::move(*v.Text);
    return true;
  }
  if (key_ == "workingEmployees") {
    if (!mark(rootSeen_, kWorking)) return false;
    if (v.Type == Scalar::kNull) return true;
    if (v.Type != Scalar::kUnsigned || v.Unsigned > kMaxCount) return false;
    document_.State.WorkingEmployees = static_cast<std::int64_t>(v.Unsigned);
    return true;
  }
  // As a scalar, only null is accepted; an object goes through open.
  if (key_ == "lastRun") return mark(rootSeen_, kLastRun) && v.Type == Scalar::kNull;
  if (key_ == "lastSuccess") {
    if (!mark(rootSeen_, kSuccess)) return false;
    if (v.Type == Scalar::kNull) return true;
    const auto t = time(v);
    if (!t) return false;
    document_.State.LastSuccess = *t;
    return true;
  }
  // steps must be an array, so a scalar there is refused.
  if (key_ == "steps") return false;  // an array
  // An unknown member with a scalar value is accepted and ignored.
  return true;  // a member this program does not know
}

bool Reader::stepScalar(const Scalar& v) {
  if (key_ == "login") {
    // An empty login is refused along with any non-string.
    if (!mark(stepSeen_, kLogin) || v.Type != Scalar::kString || v.Text->empty()) return false;
    step_.Login = std::move(*v.Text);
    return true;
  }
  if (key_ == "step") {
    if (!mark(stepSeen_, kStepName) || v.Type != Scalar::kString) return false;
    const auto kind = ParseStepName(*v.Text);
    if (!kind) return false;
    step_.Step = *kind;
    return true;
  }
  if (key_ == "state") {
    if (!mark(stepSeen_, kState) || v.Type != Scalar::kString) return false;
    const auto state = ParseStepStateName(*v.Text);
    if (!state) return false;
    step_.State = *state;
    return true;
  }
  if (key_ == "attempts") {
    if (!mark(stepSeen_, kAttempts) || v.Type != Scalar::kUnsigned || v.Unsigned > kMaxCount) return false;
    // The kMaxCount bound of 10^7 keeps the cast to int exact.
    step_.Attempts = static_cast<int>(v.Unsigned);
    return true;
  }
  // Scalar failures must be null, meaning no failure recorded; failure objects go through open.
  if (key_ == "firstFailure") return mark(stepSeen_, kFirst) && v.Type == Scalar::kNull;
  if (key_ == "lastFailure") return mark(stepSeen_, kLast) && v.Type == Scalar::kNull;
  return true;
}

bool Reader::failureScalar(const Scalar& v) {
  if (key_ == "at") {
    if (!mark(failureSeen_, kAt)) return false;
    const auto t = time(v);
    if (!t) return false;
    failure_.At = *t;
    return true;
  }
  if (key_ == "error") {
    if (!mark(failureSeen_, kError) || v.Type != Scalar::kString) return false;
    failure_.Error = std::move(*v.Text);
    return true;
  }
  if (key_ == "unknownOutcome") {
    if (!mark(failureSeen_, kUnknown) || v.Type != Scalar::kBool) return false;
    // unknownOutcome is the one optional failure member: close needs only at and error.
    failure_.UnknownOutcome = v.Bool;
    return true;
  }
  return true;
}

bool Reader::lastRunScalar(const Scalar& v) {
  if (key_ == "started" || key_ == "finished") {
    const bool started = key_ == "started";
    if (!mark(lastRunSeen_, started ? kStarted : kFinished)) return false;
    const auto t = time(v);
    if (!t) return false;
    (started ? lastRun_.Started : lastRun_.Finished) = *t;
    return true;
  }
  if (key_ == "exitStatus") {
    // Exit statuses above 255 are refused.
    if (!mark(lastRunSeen_, kExit) || v.Type != Scalar::kUnsigned || v.Unsigned > 255) return false;
    lastRun_.ExitStatus = static_cast<int>(v.Unsigned);
    return true;
  }
  if (key_ == "outcome" || key_ == "logFolder") {
    const bool outcome = key_ == "outcome";
    if (!mark(lastRunSeen_, outcome ? kOutcome : kFolder) || v.Type != Scalar::kString) return false;
    (outcome ? lastRun_.Outcome : lastRun_.LogFolder) = std::move(*v.Text);
    return true;
  }
  return true;
}

bool Reader::open(bool object) {
  auto enter = [&](Where where) {
    stack_.push_back(where);
    return true;
  };
  auto skip = [&] {
    skipDepth_ = 1;
    return enter(Where::kSkip);
  };
  switch (stack_.back()) {
    case Where::kTop:
      // Only an object may be the top value.
      return object && enter(Where::kRoot);
    case Where::kRoot:
      // steps must be an array, and may be given only once.
      if (key_ == "steps") return !object && mark(rootSeen_, kSteps) && enter(Where::kSteps);
      if (key_ == "lastRun") {
        if (!object || !mark(rootSeen_, kLastRun)) return false;
        // Scratch fields are reset on each open, so nothing carries over from an earlier object.
        lastRun_ = LastRun();
        lastRunSeen_ = 0;
        return enter(Where::kLastRun);
      }
      if (key_ == "generation") {
        if (!mark(rootSeen_, kGeneration)) return false;
        // A generation given as a container is passed over. generationOk_ stays false, so Finish
        // accepts it only in a version-1 file.
        return skip();  // fine in a version-1 file only; checked at the end
      }
      // Known scalar members given a container are refused rather than skipped.
      if (key_ == "format" || key_ == "version" || key_ == "lastCompletedDay" || key_ == "workingEmployees" ||
          key_ == "lastSuccess") {
        return false;
      }
      // An unknown member's container is skipped whole, however deep.
      return skip();
    case Where::kSteps:
      // Each element of steps must be an object.
      if (!object) return false;
      step_ = PendingStep();
      stepSeen_ = 0;
      return enter(Where::kStep);
    case Where::kStep:
      if (key_ == "firstFailure" || key_ == "lastFailure") {
        const bool first = key_ == "firstFailure";
        if (!object || !mark(stepSeen_, first ? kFirst : kLast)) return false;
        failureTarget_ = first ? &step_.First : &step_.Last;
        failure_ = StepFailure();
        failureSeen_ = 0;
        return enter(Where::kFailure);
      }
      if (key_ == "login" || key_ == "step" || key_ == "state" || key_ == "attempts") return false;
      return skip();
    case Where::kFailure:
      if (key_ == "at" || key_ == "error" || key_ == "unknownOutcome") return false;
      return skip();
    case Where::kLastRun:
      if (key_ == "started" || key_ == "finished" || key_ == "exitStatus" || key_ == "outcome" ||
          key_ == "logFolder") {
        return false;
      }
      return skip();
    case Where::kSkip:
      // A container nested inside a skipped one only deepens the skip.
      ++skipDepth_;
      return true;
  }
  return false;
}

bool Reader::close() {
  const Where where = stack_.back();
  // Closes inside a skipped container only decrease the depth. The stack pops when the depth
  // reaches 0.
  if (where == Where::kSkip && --skipDepth_ > 0) return true;
  stack_.pop_back();
  switch (where) {
    case Where::kStep: {
      constexpr unsigned kAll = kLogin | kStepName | kState | kAttempts | kFirst | kLast;
      // A step needs all six members; both failures must be present, if only as null.
      if (stepSeen_ != kAll) return false;
      RunState& state = document_.State;
      // A second step with the same login and step is refused.
      if (state.Find(step_.Login, step_.Step) != nullptr) return false;
      state.Add(std::move(step_));
      return true;
    }
    case Where::kFailure:
      // at and error are required; unknownOutcome keeps its default when missing.
      if ((failureSeen_ & (kAt | kError)) != (kAt | kError)) return false;
      *failureTarget_ = std::move(failure_);
      return true;
    case Where::kLastRun:
      if (lastRunSeen_ != (kStarted | kFinished | kExit | kOutcome | kFolder)) return false;
      document_.State.Last = std::move(lastRun_);
      return true;
    case Where::kRoot:
      // done_ marks that the root closed, so Finish refuses text cut off before that.
      done_ = true;
      return true;
    default:
      return true;
  }
}

std::optional<StateDocument> Reader::Finish() {
  // The generation bit is not among kNeeded: whether the generation is needed depends on the
  // version, checked below.
  constexpr unsigned kNeeded = kFormat | kVersion | kDay | kWorking | kLastRun | kSuccess | kSteps;
  if (!done_ || (rootSeen_ & kNeeded) != kNeeded || !formatOk_) return std::nullopt;
  // A version-1 file gets generation 0 whatever it held. Any other version must be kStateVersion
  // and carry a valid generation.
  if (version_ == static_cast<std::uint64_t>(kFirstStateVersion)) {
    document_.Generation = 0;
  } else if (version_ != static_cast<std::uint64_t>(kStateVersion) || !generationOk_) {
    return std::nullopt;
  }
  return std::move(document_);
}

// Whether `text` from `at` starts with a well-formed UTF-8 sequence of a
// character from U+0080 (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF); its length, or 0.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(at);
  std::size_t n = 0;
  // Only the second byte's range varies with the lead byte. E0 raises it to A0 against overlong
  // forms, and ED lowers it to 9F against surrogates. F0 raises it to 90 against overlong forms,
  // and F4 lowers it to 8F to stay at U+10FFFF or below. For example, "é" is C3 A9: n is 2 and A9
  // is in range.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 would only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text yields 0, and so does a second byte out of range.
  if (at + n > text.size() || byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Hands the JSON `text` to `reader` event by event. Takes the JSON that
// state files hold: numbers are whole and non-negative, strings carry no
// \u escape; anything else (valid JSON or not) makes it give up, false, and
// the full reader decides. Refuses all that is not JSON.
bool streamJson(std::string_view text, Reader& reader) {
  std::size_t at = 0;
  const std::size_t end = text.size();
  auto skipBlanks = [&] {
    while (at < end && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  };
  std::string buffer;
  // Reads the string at `at` (past its opening quote) into `buffer`.
  auto readString = [&]() -> bool {
    buffer.clear();
    while (true) {
      std::size_t run = at;
      while (run < end) {
        const auto c = static_cast<unsigned char>(text[run]);
        // Copies each run of plain ASCII with one append, and stops at a quote, a backslash, a
        // control character or a non-ASCII byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      buffer.append(text.data() + at, run - at);
      at = run;
      if (at >= end) return false;
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      // Raw control characters are invalid inside JSON strings.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8Length(text, at);
        if (n == 0) return false;
        buffer.append(text.data() + at, n);
        at += n;
        continue;
      }
      if (at + 1 >= end) return false;
      switch (text[at + 1]) {
        case '"': buffer += '"'; break;
        case '\\': buffer += '\\'; break;
        case '/': buffer += '/'; break;
        case 'b': buffer += '\b'; break;
        case 'f': buffer += '\f'; break;
        case 'n': buffer += '\n'; break;
        case 'r': buffer += '\r'; break;
        case 't': buffer += '\t'; break;
        default: return false;  // \u, or not JSON
      }
      at += 2;
    }
  };
  // The stack of open containers, true for an object; the loop ends when it empties after the top
  // value.
  std::vector<bool> inObject;  // the open containers: object or array
  bool valueDone = false;      // in the innermost container, a member or element was read
  skipBlanks();
  do {
    // A value, or the end of the container.
    skipBlanks();
    if (at >= end) return false;
    const char c = text[at];
    if (!inObject.empty() && (c == '}' || c == ']')) {
      if ((c == '}') != inObject.back()) return false;
      ++at;
      if (!(inObject.back() ? reader.end_object() : reader.end_array())) return false;
      inObject.pop_back();
      valueDone = true;
    } else {
      // Values after the first need a comma. A trailing comma is refused: after it, an object
      // requires a quote and an array requires a value.
      if (!inObject.empty() && valueDone) {
        if (c != ',') return false;
        ++at;
        skipBlanks();
        if (at >= end) return false;
      }
      if (!inObject.empty() && inObject.back()) {
        if (text[at] != '"') return false;
        ++at;
        if (!readString()) return false;
        skipBlanks();
        if (at >= end || text[at] != ':') return false;
        ++at;
        skipBlanks();
        // In an object, the key goes to the reader before its value.
        if (at >= end || !reader.key(buffer)) return false;
      }
      const char v = text[at];
      if (v == '{' || v == '[') {
        ++at;
        if (!(v == '{' ? reader.start_object(0) : reader.start_array(0))) return false;
        inObject.push_back(v == '{');
        valueDone = false;
        skipBlanks();
        // valueDone is false, so the first member or element takes no comma.
        continue;  // the first member or element follows without a comma
      }
      if (v == '"') {
        ++at;
        if (!readString() || !reader.string(buffer)) return false;
      } else if (v >= '0' && v <= '9') {
        std::size_t digits = at;
        while (digits < end && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // Fractions and exponents make it give up, so the full reader decides.
        if (digits < end && (text[digits] == '.' || text[digits] == 'e' || text[digits] == 'E')) return false;
        // Leading zeros such as "07" are not JSON.
        if (v == '0' && digits - at > 1) return false;
        // 19 digits reach at most 9,999,999,999,999,999,999, below 2^64 (about 1.8·10^19), so the
        // sum below cannot overflow.
        if (digits - at > 19) return false;  // past what std::uint64_t surely holds
        std::uint64_t n = 0;
        for (std::size_t i = at; i < digits; ++i) n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
        at = digits;
        if (!reader.number_unsigned(n)) return false;
      } else if (text.substr(at, 4) == "null") {
        at += 4;
        if (!reader.null()) return false;
      } else if (text.substr(at, 4) == "true") {
        at += 4;
        if (!reader.boolean(true)) return false;
      } else if (text.substr(at, 5) == "false") {
        at += 5;
        if (!reader.boolean(false)) return false;
      } else {
        // A '-' ends up here, so negative numbers also make it give up.
        return false;  // a negative number, or not JSON
      }
      valueDone = true;
    }
  } while (!inObject.empty());
  // Only blanks may follow the top value.
  skipBlanks();
  return at == end;
}

}  // namespace

std::optional<StateDocument> ReadWellFormedState(std::string_view text) {
  Reader reader;
  // An exception thrown while parsing, e.g. by allocation or a handler, counts as a refusal like
  // any other.
  try {
    if (!streamJson(text, reader)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Finish runs the root checks, since the events alone cannot tell that every needed member was
  // present.
  return reader.Finish();
}

}  // namespace staffsync::tools
