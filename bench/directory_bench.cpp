// Lists every user of a site once, as the directory read does, and prints
// what it took as one JSON line: {"users", "inactive", "requests", "seconds"}.
// Driven by bench/directory_listing.py against the Jira sandbox.
//
//   directory_bench URL VERSION     e.g. http://127.0.0.1:40123 10.1.0
#include <chrono>
#include <cstdio>
#include <string>

#include "atlassian/directory_read.hpp"

int main(int argc, char** argv) {
  using namespace staffsync::atlassian;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL VERSION\n", argv[0]);
    return 2;
  }
  SiteInfo site;
  site.Version = argv[2];
  for (std::size_t at = 0; at <= site.Version.size();) {
    const auto dot = site.Version.find('.', at);
    site.VersionNumbers.push_back(std::stoi(site.Version.substr(at, dot - at)));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  auto jira = NewJiraConnection(argv[1], "bench", std::chrono::seconds(60));
  if (!jira) {
    std::fprintf(stderr, "%s\n", jira.error().Text().c_str());
    return 1;
  }
  JiraDirectoryReader reader(std::move(*jira));
  const auto start = std::chrono::steady_clock::now();
  auto users = reader.ListUsers(site);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!users) {
    std::fprintf(stderr, "%s\n", users.error().Text().c_str());
    return 1;
  }
  std::size_t inactive = 0;
  for (const auto& u : *users) inactive += u.Active ? 0 : 1;
  std::printf("{\"users\": %zu, \"inactive\": %zu, \"requests\": %zu, \"seconds\": %.3f}\n", users->size(), inactive,
              reader.RequestsSent(), seconds);
  return 0;
}
