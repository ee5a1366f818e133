// Sorting the staff file's employees into the lists that a run works on.
#pragma once

#include <vector>

#include "config/config.hpp"
#include "tools/clock.hpp"

namespace staffsync::tools {

// The five lists, each in file order.
struct StaffLists {
  std::vector<config::StaffInfo> StaffWorking;          // working, office mapped
  std::vector<config::StaffInfo> StaffNotWorking;       // dismissed, any date
  std::vector<config::StaffInfo> StaffGoWorkToday;      // of StaffWorking: hired today
  std::vector<config::StaffInfo> StaffNotWorkingToday;  // of StaffNotWorking: last day yesterday
  std::vector<config::StaffInfo> StaffError;            // working, office not mapped
};

// Reads settings.DataFile and classifies its rows against today and yesterday
// of `clock` (read once, after the file is read). Never fails: an unreadable
// file is logged under "[PARSE]" and gives five empty lists.
StaffLists ParseUsersList(const config::GlobalConf& settings, const Clock& clock = SystemClock());

}  // namespace staffsync::tools
