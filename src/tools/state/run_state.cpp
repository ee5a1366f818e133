#include "tools/state/run_state.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

constexpr std::array<std::pair<StepKind, std::string_view>, 7> kStepNames{{
    {StepKind::kCreate, "create"},
    {StepKind::kReactivate, "reactivate"},
    {StepKind::kOfficeGroups, "office-groups"},
    {StepKind::kDefaultGroups, "default-groups"},
    {StepKind::kWelcomeMail, "welcome-mail"},
    {StepKind::kDeactivate, "deactivate"},
    {StepKind::kLookup, "lookup"},
}};

constexpr std::array<std::pair<StepState, std::string_view>, 3> kStateNames{{
    {StepState::kPending, "pending"},
    {StepState::kInFlight, "in-flight"},
    {StepState::kAbandoned, "abandoned"},
}};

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

bool operator==(const StepFailure& a, const StepFailure& b) {
  return a.At == b.At && a.Error == b.Error && a.UnknownOutcome == b.UnknownOutcome;
}

PendingStep* RunState::Find(std::string_view login, StepKind step) {
  const std::string folded = FoldCase(login);
  auto it = std::find_if(Steps.begin(), Steps.end(), [&](const PendingStep& s) {
    return s.Step == step && FoldCase(s.Login) == folded;
  });
  return it == Steps.end() ? nullptr : &*it;
}

const PendingStep* RunState::Find(std::string_view login, StepKind step) const {
  return const_cast<RunState*>(this)->Find(login, step);
}

bool RunState::Remove(std::string_view login, StepKind step) {
  const PendingStep* found = Find(login, step);
  if (found == nullptr) return false;
  Steps.erase(Steps.begin() + (found - Steps.data()));
  return true;
}

}  // namespace staffsync::tools
