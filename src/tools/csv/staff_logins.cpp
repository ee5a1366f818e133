#include "tools/csv/staff_logins.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tools/text.hpp"

namespace staffsync::tools {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Eight bytes at `p` (fewer at the end, padded with zeros) as one word.
std::uint64_t word(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n < 8 ? n : 8);
  return w;
}

// The word with its ASCII capitals in lower case; its bytes are all ASCII.
std::uint64_t lowerWord(std::uint64_t w) {
  const std::uint64_t fromA = w + kOnes * (0x80 - 'A');     // high bit set from 'A' up
  const std::uint64_t pastZ = w + kOnes * (0x80 - 'Z' - 1);  // high bit set past 'Z'
  return w | ((fromA & ~pastZ & kHigh) >> 2);
}

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

// Murmur3's finalizer, so that the low bits a table takes its position
// from depend on every byte.
std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

// The hash of `s`'s bytes, eight at a time.
std::uint64_t hashBytes(std::string_view s) {
  std::uint64_t h = s.size();
  for (std::size_t at = 0; at < s.size(); at += 8) h = mix(h, word(s.data() + at, s.size() - at));
  return finish(h);
}

std::string foldedLogin(std::string_view login) {
  for (char c : login) {
    if (static_cast<unsigned char>(c) >= 0x80) return FoldCase(login);
  }
  return LowerASCII(login);
}

// "строка 3" or "строки 3, 7".
std::string lines(const std::vector<const LoginRow*>& rows) {
  std::string out = rows.size() == 1 ? "строка " : "строки ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(rows[i]->line);
  }
  return out;
}

// The row that stands for the others: the highest rank, then the later row.
const LoginRow* winner(const std::vector<const LoginRow*>& rows) {
  const LoginRow* best = rows.front();
  for (const LoginRow* r : rows) {
    if (r->rank > best->rank || (r->rank == best->rank && r->index > best->index)) best = r;
  }
  return best;
}

bool sameOffice(const LoginRow& a, const LoginRow& b) {
  if (a.office != b.office) return false;
  return a.office == LoginRow::Office::kMapped ? a.groups == b.groups : a.guid == b.guid;
}

std::string officeShown(const LoginRow& r) {
  switch (r.office) {
    case LoginRow::Office::kMapped:
      return fmt::format("офис {} — группы {}", Quote(r.guid), Quote(r.groups));
    case LoginRow::Office::kUnmapped:
      return fmt::format("офис {} — групп нет", Quote(r.guid));
    case LoginRow::Office::kBroken:
    case LoginRow::Office::kLeaver:
      break;
  }
  return fmt::format("офис {} — значения не в кодировке UTF-8", Quote(r.guid));
}

// One login's rows, in file order.
void settle(const std::vector<const LoginRow*>& rows, LoginSettlement& out) {
  std::vector<const LoginRow*> working, leavers;
  for (const LoginRow* r : rows) (r->office == LoginRow::Office::kLeaver ? leavers : working).push_back(r);
  const std::size_t first = rows.front()->index;
  const std::string login = Quote(rows.front()->login);
  auto mark = [&](const std::vector<const LoginRow*>& some, LoginOutcome outcome) {
    for (const LoginRow* r : some) out.outcomes.emplace_back(r->index, outcome);
  };

  if (working.empty()) {
    const LoginRow* kept = winner(leavers);
    for (const LoginRow* r : leavers) {
      out.outcomes.emplace_back(r->index, r == kept ? LoginOutcome::kKeep : LoginOutcome::kDrop);
    }
    return;
  }
  if (!leavers.empty()) {
    mark(leavers, LoginOutcome::kDrop);
    out.notes.push_back({first, false,
                         fmt::format("логин {}: {} со статусом \"Работает\", {} со статусом \"Не работает\"; "
                                     "сотрудник работает, его учётная запись не отключается",
                                     login, lines(working), lines(leavers))});
  }
  const LoginRow* kept = winner(working);
  if (working.size() == 1) {
    mark(working, LoginOutcome::kKeep);
    return;
  }
  const bool agree = std::all_of(working.begin(), working.end(),
                                 [&](const LoginRow* r) { return sameOffice(*r, *working.front()); });
  if (agree) {
    for (const LoginRow* r : working) {
      out.outcomes.emplace_back(r->index, r == kept ? LoginOutcome::kKeep : LoginOutcome::kDrop);
    }
    out.notes.push_back(
        {first, false,
         fmt::format("логин {}: {} со статусом \"Работает\" с одними группами Jira; сотрудник учтён один раз, "
                     "по строке {} ({})",
                     login, lines(working), kept->line,
                     kept->rank.empty() ? "последней: ни в одной нет наступившей даты приёма"
                                        : "с самой поздней из наступивших дат приёма")});
    return;
  }
  std::vector<const LoginRow*> officesSeen = {kept};
  for (const LoginRow* r : working) {
    LoginOutcome outcome = LoginOutcome::kConflict;
    if (r != kept) {
      const bool seen = std::any_of(officesSeen.begin(), officesSeen.end(),
                                    [&](const LoginRow* s) { return sameOffice(*s, *r); });
      if (!seen) officesSeen.push_back(r);
      outcome = seen ? LoginOutcome::kDrop : LoginOutcome::kConflictOffice;
    }
    out.outcomes.emplace_back(r->index, outcome);
  }
  std::string offices;
  for (const LoginRow* r : working) {
    if (!offices.empty()) offices += "; ";
    offices += fmt::format("строка {}: {}", r->line, officeShown(*r));
  }
  out.notes.push_back({first, true,
                       fmt::format("логин {}: {} со статусом \"Работает\" с разными группами Jira ({}); "
                                   "сотрудник не обрабатывается и внесён в список ошибок",
                                   login, lines(working), offices)});
}

}  // namespace

std::uint64_t LoginHash(std::string_view login) {
  if (login.empty()) return 0;
  // An ASCII login (the usual one) is lowered word by word as it is hashed;
  // the hash is that of the folded bytes either way.
  std::uint64_t h = login.size();
  for (std::size_t at = 0; at < login.size(); at += 8) {
    const std::uint64_t w = word(login.data() + at, login.size() - at);
    if ((w & kHigh) != 0) return hashBytes(FoldCase(login));
    h = mix(h, lowerWord(w));
  }
  return finish(h);
}

std::vector<std::size_t> SharedLoginFinder::Finish() && {
  std::vector<std::uint64_t> hashes = std::move(hashes_);
  std::size_t counted = 0;
  for (std::uint64_t h : hashes) counted += h != 0;
  std::size_t capacity = 16;
  while (capacity < 2 * counted) capacity *= 2;
  const std::size_t mask = capacity - 1;
  // Open addressing over slots of one word: the first row of a hash (plus
  // one, so that 0 is an empty slot) in the low 40 bits, a bit set once that
  // row has been named, and 23 bits of the hash, which spare most look-ups of
  // the full hash in `hashes`.
  constexpr int kRowBits = 40;
  constexpr std::uint64_t kRowMask = (std::uint64_t{1} << kRowBits) - 1;
  constexpr std::uint64_t kNamed = std::uint64_t{1} << kRowBits;
  constexpr std::uint64_t kPrintMask = ~(kRowMask | kNamed);
  std::vector<std::uint64_t> table(capacity);
  std::vector<std::size_t> shared;
  // A table larger than the caches costs a miss per row; fetching the slot
  // of a row some rows ahead hides most of it.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i + kAhead < hashes.size()) __builtin_prefetch(&table[static_cast<std::size_t>(hashes[i + kAhead]) & mask]);
    const std::uint64_t h = hashes[i];
    if (h == 0) continue;
    const std::uint64_t print = h & kPrintMask;
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
      std::uint64_t& slot = table[at];
      if (slot == 0) {
        slot = print | (static_cast<std::uint64_t>(i) + 1);
        break;
      }
      const std::size_t first = static_cast<std::size_t>((slot & kRowMask) - 1);
      if ((slot & kPrintMask) != print || hashes[first] != h) continue;
      if ((slot & kNamed) == 0) {
        shared.push_back(first);
        slot |= kNamed;
      }
      shared.push_back(i);
      break;
    }
  }
  std::sort(shared.begin(), shared.end());
  return shared;
}

LoginSettlement SettleLogins(std::vector<LoginRow> rows) {
  struct Keyed {
    std::string folded;
    const LoginRow* row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (const LoginRow& r : rows) keyed.push_back({foldedLogin(r.login), &r});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.folded != b.folded ? a.folded < b.folded : a.row->index < b.row->index;
  });

  LoginSettlement out;
  std::vector<const LoginRow*> group;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    group.push_back(keyed[i].row);
    if (i + 1 < keyed.size() && keyed[i + 1].folded == keyed[i].folded) continue;
    if (group.size() > 1) settle(group, out);
    group.clear();
  }
  std::sort(out.outcomes.begin(), out.outcomes.end());
  std::stable_sort(out.notes.begin(), out.notes.end(),
                   [](const LoginNote& a, const LoginNote& b) { return a.index < b.index; });
  return out;
}

}  // namespace staffsync::tools
