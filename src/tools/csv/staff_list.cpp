// Placeholder until the staff file reader lands.
#include "tools/csv/staff_list.hpp"

namespace staffsync::tools {

StaffLists ParseUsersList(const config::GlobalConf&, const Clock&) { return {}; }

}  // namespace staffsync::tools
