// Writing the run report: run.json in the run's log folder, and the
// node_exporter textfile-collector metrics.
#pragma once

#include <string>

#include "tools/error.hpp"
#include "tools/report/run_report.hpp"

namespace staffsync::tools {

// Writes `folder`/run.json (0640, not through a symbolic link).
[[nodiscard]] Status WriteRunJson(const std::string& folder, const RunReport& report);

// Writes the metrics to `path` atomically: a temporary file in the same
// folder, then a rename over `path` (0644: the collector runs as another user).
[[nodiscard]] Status WriteMetricsFile(const std::string& path, const RunReport& report);

}  // namespace staffsync::tools
