// Writing the run report: run.json in the run's log folder, and the
// node_exporter textfile-collector metrics.
#pragma once

#include <string>
#include <string_view>

#include "tools/error.hpp"
#include "tools/report/run_report.hpp"

namespace staffsync::tools {

// The run as one JSON document (UTF-8, two-space indent, a closing line feed);
// bytes of the texts that are not UTF-8 become U+FFFD. The layout: README,
// "The run report".
std::string RenderRunJson(const RunReport& report);

// Writes `folder`/run.json (0640, not through a symbolic link; the folder is
// opened as the run log opens it). The file is replaced whole, so a reader
// never sees half of it. Fails naming the file and the reason.
[[nodiscard]] Status WriteRunJson(const std::string& folder, const RunReport& report);

// The run's metrics in the Prometheus text format (version 0.0.4), as the
// node_exporter textfile collector reads them: gauges named staffsync_*, each
// family with its HELP and TYPE once. Every step and outcome appears, 0 where
// the run had none, so an alert on one of them never lacks its series.
std::string RenderMetrics(const RunReport& report);

// Writes the metrics to `path` atomically: a temporary file in the same
// folder, then a rename over `path` (0644: the collector runs as another user,
// and the file holds only counts). The folder must exist; it may be reached
// through symbolic links (the administrator names it). Fails naming the path
// and the reason.
[[nodiscard]] Status WriteMetricsFile(const std::string& path, const RunReport& report);

// `value` as a label value of the text format: backslash, double quote and
// line feed escaped with a backslash.
std::string MetricsLabelValue(std::string_view value);

}  // namespace staffsync::tools
