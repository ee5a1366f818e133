// Test helper: runs tools/jira-sandbox/sandbox.py on a free loopback port for
// the life of the object and talks to its control API (/_sandbox/...).
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Declared so the constructor can walk the process environment entry by entry and build a filtered
// copy for the sandbox.
extern char** environ;

namespace staffsync::testing {

// The environment variable wins when set and non-empty; otherwise the compile-time macro is used
// if defined, and failing both, "." makes the sandbox.py path relative to the current directory.
inline std::string SourceDir() {
  if (const char* dir = std::getenv("STAFFSYNC_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
#ifdef STAFFSYNC_SOURCE_DIR
  return STAFFSYNC_SOURCE_DIR;
#else
  return ".";
#endif
}

struct SandboxOptions {
  bool Https = false;
  std::string Token;             // empty: no token required
  std::string Groups;            // "g1,g2"
  std::string HostName = "127.0.0.1";
};

// Each helper starts from the defaults and sets one field, so they do not combine; to set two
// fields, build SandboxOptions directly.
inline SandboxOptions WithToken(std::string token) {
  SandboxOptions o;
  o.Token = std::move(token);
  return o;
}
inline SandboxOptions WithGroups(std::string groups) {
  SandboxOptions o;
  o.Groups = std::move(groups);
  return o;
}
inline SandboxOptions Https() {
  SandboxOptions o;
  o.Https = true;
  return o;
}

class JiraSandbox {
 public:
  // Port 0 lets the sandbox pick a free port and print it. The constructor blocks until the
  // child's first output line starts with "LISTENING " (then "CERT " under HTTPS), and throws if a
  // pipe or the spawn fails or the output differs.
  explicit JiraSandbox(SandboxOptions options = {}) : options_(std::move(options)) {
    // It ends with the test process too, even one that crashes: it watches
    // its standard input, a pipe whose other end only this process holds.
    std::vector<std::string> args = {"/usr/bin/python3", "-u", SourceDir() + "/tools/jira-sandbox/sandbox.py",
                                     "--port", "0", "--host-name", options_.HostName, "--exit-with-stdin"};
    if (options_.Https) args.push_back("--https");
    if (!options_.Token.empty()) args.insert(args.end(), {"--token", options_.Token});
    if (!options_.Groups.empty()) args.insert(args.end(), {"--groups", options_.Groups});
    // argv points into the strings held by args, so args must stay alive until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The sandbox itself must not go through a proxy the test sets up.
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Drops every variable whose name ends in "_proxy" in any case, e.g. http_proxy or
      // HTTPS_PROXY, and no_proxy too; names shorter than six characters cannot match.
      if (name.size() >= 6 && strcasecmp(name.c_str() + name.size() - 6, "_proxy") == 0) continue;
      envStore.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    int life[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child; only the dup2 copies on descriptors 0
    // and 1 survive exec. Were life[1] inherited, the child's standard input would never reach end
    // of file.
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, life[0], 0);
    // argv[0] is an absolute path: posix_spawn does not search PATH.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("cannot start the sandbox");
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends: without closing fds[1], fgets would block rather than
    // see end of file if the sandbox died; without closing life[0], life_ would not be the only
    // end keeping the sandbox alive.
    close(fds[1]);
    close(life[0]);
    life_ = life[1];
    out_ = fdopen(fds[0], "r");
    Url = readLine("LISTENING ");
    if (options_.Https) CertPath = readLine("CERT ");
    control_ = curl_easy_init();
  }

  // The order is: free the curl handle, send SIGTERM and reap the child with waitpid, then close
  // its output reader and the life pipe.
  ~JiraSandbox() {
    if (control_ != nullptr) curl_easy_cleanup(control_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ != nullptr) fclose(out_);
    if (life_ >= 0) close(life_);
  }
  JiraSandbox(const JiraSandbox&) = delete;
  JiraSandbox& operator=(const JiraSandbox&) = delete;

  // "http://127.0.0.1:PORT"
  std::string Url;
  // Set only under HTTPS; when non-empty, call() passes it to curl as the CA file.
  std::string CertPath;

  int Port() const { return std::stoi(Url.substr(Url.rfind(':') + 1)); }

  // Each call fetches and parses the whole state again; Requests takes its "requests" member.
  nlohmann::json State() { return nlohmann::json::parse(call("GET", "/_sandbox/state", "")); }
  nlohmann::json Requests() { return State()["requests"]; }
  void SeedUser(const nlohmann::json& user) { call("POST", "/_sandbox/users", user.dump()); }
  // Sent as a JSON array of strings, e.g. ["g1","g2"].
  void AddGroups(const std::vector<std::string>& groups) { call("POST", "/_sandbox/groups", nlohmann::json(groups).dump()); }
  void AddFaults(const nlohmann::json& rules) { call("POST", "/_sandbox/faults", rules.dump()); }
  void Reset() { call("POST", "/_sandbox/reset", ""); }
  void SetSwitches(const nlohmann::json& switches) { call("POST", "/_sandbox/switches", switches.dump()); }
  // [{"token": T, "admin": true, "name": "svc"}, ...]: tokens the site takes.
  void AddTokens(const nlohmann::json& tokens) { call("POST", "/_sandbox/tokens", tokens.dump()); }
  // Adds `users` generated users (every `inactiveEvery`-th inactive; 0: none).
  void Seed(int users, int inactiveEvery = 0) {
    // With Seed(5, 2) the body is {"inactive_every":2,"users":5}.
    call("POST", "/_sandbox/seed", nlohmann::json{{"users", users}, {"inactive_every", inactiveEvery}}.dump());
  }

 private:
  // Reads one line of at most 4095 bytes and strips trailing CR and LF. rfind(prefix, 0) acts as a
  // starts-with test, and the text after the prefix is returned; end of file means the sandbox did
  // not start.
  std::string readLine(const std::string& prefix) {
    char buffer[4096];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) {
      throw std::runtime_error("the sandbox did not start");
    }
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected sandbox output: " + line);
    return line.substr(prefix.size());
  }

  // libcurl write callback: it appends each chunk to the std::string passed as WRITEDATA, and
  // returning size * count tells curl every byte was taken.
  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  // Reuses the one handle. curl_easy_reset clears the previous call's options, so a POST body
  // cannot carry over into a later GET. The empty proxy disables any proxy the test has set up.
  // Any transport error or status other than 200 throws, naming the path, curl's error text and
  // the reply body.
  std::string call(const std::string& method, const std::string& path, const std::string& body) {
    CURL* h = control_;
    curl_easy_reset(h);
    std::string answer;
    const std::string address = Url + path;
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The explicit size spares curl a strlen and keeps the body's exact length.
    if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!CertPath.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, CertPath.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &JiraSandbox::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      throw std::runtime_error("sandbox control call " + path + " failed: " + curl_easy_strerror(code) + " " + answer);
    }
    return answer;
  }

  SandboxOptions options_;
  // Stays -1 unless posix_spawn succeeded, and the destructor signals only a positive pid.
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int life_ = -1;  // the sandbox's standard input: it exits when this closes
  CURL* control_ = nullptr;
};

// The first value of header `name` in a recorded request, or "<absent>".
inline std::string RecordedHeader(const nlohmann::json& request, const std::string& name) {
  // "headers" is an array of [name, value] pairs; names compare case-insensitively and the first
  // match wins, e.g. "content-type" finds "Content-Type".
  for (const auto& pair : request["headers"]) {
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  }
  return "<absent>";
}

}  // namespace staffsync::testing
