/*
 * Names steps and step states in both directions through fixed tables, and keeps StepIndex, which
 * finds a (case-folded login, step) entry in RunState's Steps vector without scanning it. The
 * index gives each vector slot a number from an ever-growing counter, so `numbers_` stays
 * ascending. It also maps each key to the number of that key's first entry. Erasing a slot drops
 * its number without renumbering the others, so lower_bound on `numbers_` turns a key's number
 * back into the slot's current position. RunState's Find, Remove and Add go through the index. It
 * catches up with entries appended directly and rebuilds itself when the vector shrank or a slot
 * no longer matches.
 */
#include "tools/state/run_state.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

constexpr std::array<std::pair<StepKind, std::string_view>, 8> kStepNames{{
    {StepKind::kCreate, "create"},
    {StepKind::kReactivate, "reactivate"},
    {StepKind::kOfficeGroups, "office-groups"},
    {StepKind::kDefaultGroups, "default-groups"},
    {StepKind::kWelcomeMail, "welcome-mail"},
    {StepKind::kDeactivate, "deactivate"},
    {StepKind::kLookup, "lookup"},
    {StepKind::kEndSessions, "end-sessions"},
}};

constexpr std::array<std::pair<StepState, std::string_view>, 3> kStateNames{{
    {StepState::kPending, "pending"},
    {StepState::kInFlight, "in-flight"},
    {StepState::kAbandoned, "abandoned"},
}};

// Both lookups scan the table in order; an unknown value gives "" and an unknown name, compared
// exactly, gives nullopt.
template <typename Enum, std::size_t N>
std::string_view nameOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return "";
}

template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [v, n] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view StepName(StepKind step) { return nameOf(kStepNames, step); }
std::optional<StepKind> ParseStepName(std::string_view name) { return valueOf(kStepNames, name); }
std::string_view StepStateName(StepState state) { return nameOf(kStateNames, state); }
std::optional<StepState> ParseStepStateName(std::string_view name) { return valueOf(kStateNames, name); }

// Only At, Error and UnknownOutcome are compared.
bool operator==(const StepFailure& a, const StepFailure& b) {
  return a.At == b.At && a.Error == b.Error && a.UnknownOutcome == b.UnknownOutcome;
}

namespace {

// (login as Jira compares it, step) as one string.
std::string keyOf(std::string_view login, StepKind step) {
  // The key is the folded login, a NUL byte, then one character: '0' plus the step's enum value,
  // so a step of value 2 ends the key with '2'.
  std::string key = FoldCase(login);
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(step));
  return key;
}

}  // namespace

StepIndex::StepIndex(StepIndex&& other) noexcept
    : numberOf_(std::move(other.numberOf_)), numbers_(std::move(other.numbers_)), next_(other.next_) {
  other.clear();
}

// Copy assignment keeps nothing of the source. The emptied index rebuilds itself from the vector
// on its next catchUp.
StepIndex& StepIndex::operator=(const StepIndex&) {
  clear();
  return *this;
}

StepIndex& StepIndex::operator=(StepIndex&& other) noexcept {
  numberOf_ = std::move(other.numberOf_);
  numbers_ = std::move(other.numbers_);
  next_ = other.next_;
  other.clear();
  return *this;
}

void StepIndex::clear() {
  numberOf_.clear();
  numbers_.clear();
  next_ = 0;
}

// Steps appended directly are indexed from where the index stopped; steps
// that shrank behind its back are indexed afresh. The first entry of a key
// wins, as a scan from the front would find it.
void StepIndex::catchUp(const std::vector<PendingStep>& steps) {
  // A vector shorter than the index shrank without Erasing, so the index starts over from number
  // 0.
  if (numbers_.size() > steps.size()) clear();
  for (std::size_t i = numbers_.size(); i < steps.size(); ++i) {
    // try_emplace leaves an existing key untouched, so a later duplicate never takes over the
    // first entry's number.
    numberOf_.try_emplace(keyOf(steps[i].Login, steps[i].Step), next_);
    numbers_.push_back(next_++);
  }
}

std::size_t StepIndex::Find(const std::vector<PendingStep>& steps, std::string_view login, StepKind step) {
  const std::string key = keyOf(login, step);
  // The first pass trusts the index. When the key's number is missing from `numbers_`, or its slot
  // holds another login or step, the index is cleared and rebuilt for one more pass. A key absent
  // from the map returns npos at once.
  for (int pass = 0; pass < 2; ++pass) {
    catchUp(steps);
    const auto it = numberOf_.find(key);
    if (it == numberOf_.end()) return npos;
    // Example: numbers_ {0,1,3} after number 2 was erased; a key mapped to 3 lands on position 2,
    // so Steps[2] is checked.
    const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), it->second);
    if (at != numbers_.end() && *at == it->second) {
      const auto i = static_cast<std::size_t>(at - numbers_.begin());
      if (steps[i].Step == step && EqualFold(steps[i].Login, login)) return i;
    }
    clear();  // the steps were replaced behind the index's back
  }
  return npos;
}

void StepIndex::Added(const std::vector<PendingStep>& steps) { catchUp(steps); }

// Must be called before the vector erases slot `at`, because it reads that slot's key. The map
// entry is removed only when it holds this slot's number, so erasing a later duplicate keeps the
// first one's mapping.
void StepIndex::Erasing(const std::vector<PendingStep>& steps, std::size_t at) {
  catchUp(steps);
  const auto it = numberOf_.find(keyOf(steps[at].Login, steps[at].Step));
  if (it != numberOf_.end() && it->second == numbers_[at]) numberOf_.erase(it);
  numbers_.erase(numbers_.begin() + static_cast<std::ptrdiff_t>(at));
}

// The pointer goes stale at the next Add, which may reallocate, or at a Remove.
PendingStep* RunState::Find(std::string_view login, StepKind step) {
  const std::size_t at = Index.Find(Steps, login, step);
  return at == StepIndex::npos ? nullptr : &Steps[at];
}

const PendingStep* RunState::Find(std::string_view login, StepKind step) const {
  // Reuses the non-const lookup, which may rebuild Index.
  return const_cast<RunState*>(this)->Find(login, step);
}

bool RunState::Remove(std::string_view login, StepKind step) {
  const std::size_t at = Index.Find(Steps, login, step);
  if (at == StepIndex::npos) return false;
  Index.Erasing(Steps, at);
  Steps.erase(Steps.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

PendingStep& RunState::Add(PendingStep step) {
  // The first call indexes any entries appended directly, so the pushed step gets the next number
  // from the second call.
  Index.Added(Steps);
  Steps.push_back(std::move(step));
  Index.Added(Steps);
  return Steps.back();
}

}  // namespace staffsync::tools
