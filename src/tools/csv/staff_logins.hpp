// Rows of the staff file that name one login: finding them among a million
// rows without holding every login, and settling what each of them becomes,
// so that each person gets one outcome before anything changes in Jira.
//
// Logins are compared as Jira compares user names: without regard to case,
// in every alphabet (tools::FoldCase).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace staffsync::tools {

// A hash of `login` as Jira compares it; equal for logins that differ only in
// case. 0 for the empty login, which names nobody and is never compared.
std::uint64_t LoginHash(std::string_view login);

// The rows whose login hash another row shares: a first pass adds one hash
// per row (0 for a row that takes no part), and Finish names the rows to
// look at closely. Holds 8 bytes per row until Finish, and as much again
// (twice the rows taking part) during it; nothing after. At most 2^40 rows.
class SharedLoginFinder {
 public:
  // Room for `rows` hashes, when the caller knows how many will come.
  void Reserve(std::size_t rows) { hashes_.reserve(rows); }
  void Add(std::uint64_t hash) { hashes_.push_back(hash); }
  // The 0-based positions (in the order of Add) of the rows whose hash
  // another row has, ascending. Rows whose logins only collide in the hash
  // are among them; telling them apart is SettleLogins' work.
  [[nodiscard]] std::vector<std::size_t> Finish() &&;

 private:
  std::vector<std::uint64_t> hashes_;
};

// One row of a login that may be shared, as SettleLogins weighs it.
struct LoginRow {
  enum class Office {
    kMapped,    // a working row whose office has Jira groups
    kUnmapped,  // a working row whose office has none
    kBroken,    // a working row with a value that is not UTF-8
    kLeaver,    // a dismissed row
  };
  std::size_t index = 0;  // the row's position, as SharedLoginFinder counts it
  std::size_t line = 0;   // the row's first line in the file
  std::string login;      // as written
  Office office = Office::kMapped;
  std::string guid;    // the trimmed office GUID
  std::string groups;  // the mapped group text (kMapped only)
  // The date that ranks the row: for a working row its hire date when valid
  // and not after today, for a dismissed row its last day when valid; empty
  // otherwise, which ranks below every date.
  std::string rank;
};

// What one row becomes.
enum class LoginOutcome {
  kKeep,      // the row is classified as if it were the login's only one
  kDrop,      // the row lands in no list
  kConflict,  // the row stands for an employee whose working rows disagree:
              // it goes to StaffError only
  kConflictOffice,  // another row of such an employee, the first of its office
                    // among them: it lands in no list, but the employee's
                    // error is also this office's
};

struct LoginNote {
  std::size_t index = 0;  // the row at which the note is told: the login's first
  bool error = false;
  std::string text;
};

struct LoginSettlement {
  // Each gathered row's outcome, ascending by index; rows not listed are kept.
  std::vector<std::pair<std::size_t, LoginOutcome>> outcomes;
  std::vector<LoginNote> notes;  // ascending by index
};

// Settles the logins of `rows` (the rows SharedLoginFinder named, any order):
//   - a login with a working row is never deactivated: its dismissed rows are
//     dropped, with one information note naming the lines;
//   - its working rows, when several, stand for one employee, the row with
//     the latest hire date that has come (ties and undated rows: the later
//     row), since that is the contract in force and HR's latest names: when
//     they agree on the office (the same mapped group text, or the same
//     unmapped GUID) that row is kept and the others dropped, with an
//     information note; when they do not, that row becomes the employee's
//     one StaffError entry, the others are dropped (kConflictOffice for
//     the first row of each other office), and an error note names the lines
//     and their offices;
//   - a login with dismissed rows only is one leaver, the row with the latest
//     last day (ties and undated rows: the later row); the others are
//     dropped, without a note.
// A login found in one row only keeps it.
[[nodiscard]] LoginSettlement SettleLogins(std::vector<LoginRow> rows);

}  // namespace staffsync::tools
