#include "main/entry.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atlassian/client.hpp"
#include "config/version.hpp"
#include "main/cli_parser.hpp"
#include "main/config_file.hpp"
#include "main/help.hpp"
#include "main/process_users.hpp"
#include "main/run_moment.hpp"
#include "main/run_workers.hpp"
#include "main/secrets.hpp"
#include "main/plan_command.hpp"
#include "main/status_command.hpp"
#include "main/stop_signals.hpp"
#include "tools/email/send_email.hpp"
#include "tools/logger/run_log.hpp"
#include "tools/report/report_files.hpp"
#include "tools/state/state_folder.hpp"

namespace staffsync::main {

namespace {

config::Cli g_cli;

void writeAll(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// 0 for every command other than a run that reached the dispatcher, unless
// the run log failed.
int exitStatus() { return tools::RunLogFailed() ? 1 : 0; }

// The state a run uses: the state folder, locked for the whole run; a dry
// run only reads it, without the lock and creating nothing. On failure the
// exit status: 3 when another run holds the lock (one line on standard
// error, nothing in the run log), 1 otherwise (logged).
struct OpenedState {
  std::unique_ptr<tools::StateStore> store;
  int failure = 0;
};

// The state as a dry run sees it: read once, without the lock; never saved.
class StateSeen final : public tools::StateStore {
 public:
  explicit StateSeen(tools::StateSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  Result<std::optional<tools::RunState>> Load() override { return snapshot_.State; }
  std::vector<std::string> LoadWarnings() const override { return snapshot_.Warnings; }
  Status Save(const tools::RunState&) override { return Fail("a dry run saves no state"); }
  Status Append(const std::vector<tools::StepChange>&) override { return Fail("a dry run saves no state"); }
  std::string Path() const override { return snapshot_.StateFile; }

 private:
  tools::StateSnapshot snapshot_;
};

Result<std::unique_ptr<tools::StateStore>> stateStore(const config::GlobalConf& g) {
  if (g.DryRun) {
    auto seen = tools::ReadStateFolder(g.StateDir);
    if (!seen) return Fail(std::move(seen.error()));
    return std::make_unique<StateSeen>(std::move(*seen));
  }
  auto locked = tools::LockStateFolder(g.StateDir);
  if (!locked) return Fail(std::move(locked.error()));
  return std::unique_ptr<tools::StateStore>(std::move(*locked));
}

OpenedState openState(const config::GlobalConf& g) {
  OpenedState opened;
  Result<std::unique_ptr<tools::StateStore>> store = stateStore(g);
  if (store) {
    opened.store = std::move(*store);
    return opened;
  }
  if (store.error().Is(ErrorKind::kLocked)) {
    tools::StandardLog(store.error().Text());
    opened.failure = 3;
    return opened;
  }
  tools::LogOutput(store.error().Text(), "[USERS]", tools::kError);
  tools::LogOutput("Ничего не изменено: запуск завершён с ошибкой", "[USERS]", tools::kError);
  opened.failure = 1;
  return opened;
}

int runProcessUsers(atlassian::Client& client, const config::Cli& cli, tools::StateStore* state) {
  InstallStopHandlers();
  const config::GlobalConf& g = cli.Global;
  const std::string folder = tools::DefaultRunLog().Folder();
  // A wait that Jira asks of one connection holds back all of them.
  auto gate = std::make_shared<atlassian::RateGate>();
  client.Jira.SetGate(gate);
  RunServices services{
      .directory = client,
      .welcomeMail = tools::SendEmail,
      .clock = tools::SystemClock(),
      .state = state,
      .stopSignal = StopSignal,
      .writeReport = [&](const tools::RunReport& report) -> Status {
        Status json = tools::WriteRunJson(folder, report);
        // A dry run is not the daily job: the metrics keep the last real run.
        Status metrics = g.DryRun || g.ProcessUsers.MetricsFile.empty()
                             ? Status{}
                             : tools::WriteMetricsFile(g.ProcessUsers.MetricsFile, report);
        return json ? metrics : json;
      },
      .logFolder = folder,
      // The moment that named the log folder is the run's moment.
      .started = MomentOfLogFolder(folder),
      .newDirectory = [&g, gate]() -> Result<std::unique_ptr<atlassian::Directory>> {
        auto made = atlassian::NewClient(g);
        if (!made) return Fail(std::move(made.error()));
        made->Jira.SetGate(gate);
        return std::make_unique<atlassian::Client>(std::move(*made));
      },
  };
  return processUsers(cli, services).exitStatus;
}

}  // namespace

const config::Cli& CLI() { return g_cli; }

int Main(int argc, char** argv) {
  // Fixes this run's log folder from the start time; nothing is created yet.
  tools::DefaultRunLog();

  const std::string program = ProgramName(argc > 0 && argv[0] ? argv[0] : "");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParseOutcome parsed = ParseCommandLine(args, LoadConfigFile);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      writeAll(stdout, RenderHelp(program, parsed.command, HelpWidth()));
      return 0;
    case ParseOutcome::Kind::Error:
      writeAll(stderr, FormatUsageError(program, parsed.message));
      return 1;
    case ParseOutcome::Kind::Run:
      break;
  }
  g_cli = std::move(parsed.cli);
  // status only reads the state folder: it needs no Jira client, no secret
  // and writes no run log, so that monitoring can call it every minute, from
  // an account that may not read the token.
  if (parsed.command == "status") return RunStatusCommand(g_cli);

  // The token and password files fill their settings before anything reads
  // them; a file that cannot be used is a configuration error.
  if (auto secrets = LoadSecretFiles(g_cli.Global); !secrets) {
    writeAll(stderr, FormatUsageError(program, secrets.error().Text()));
    return 1;
  }

  if (parsed.command == "process-users") {
    if (auto range = ConnectionsOutOfRange(g_cli.Global.ProcessUsers)) {
      writeAll(stderr, FormatUsageError(program, *range));
      return 1;
    }
  }

  const std::string& command = parsed.command;

  // The lock comes before the first log line, so that a second run writes
  // nothing into the shared log.
  OpenedState state;
  if (command == "process-users") {
    state = openState(g_cli.Global);
    if (state.failure != 0) return state.failure;
  }

  auto client = atlassian::NewClient(g_cli.Global);
  if (!client) {
    tools::LogOutput(fmt::format("Ошибка инициализации клиента Jira: {}", client.error().Text()),
                     "[JIRA]", tools::kError);
    // For a run, a site address that does not parse is a configuration error.
    return command == "process-users" ? 1 : exitStatus();
  }

  if (command == "process-users") {
    WarnAboutReadableSecrets(g_cli);
    return runProcessUsers(*client, g_cli, state.store.get());
  } else if (command == "plan") {
    return RunPlanCommand(*client, g_cli);
  } else if (command == "send-email") {
    tools::LogOutput("Отправка сообщений на почту ведётся через создание пользователей",
                     "[Отправка почты]", tools::kError);
  } else if (command == "version") {
    tools::StandardLog(fmt::format("Версия программы: {}\n", kVersion));
  }
  return exitStatus();
}

}  // namespace staffsync::main
