#include "main/entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atlassian/client.hpp"
#include "config/version.hpp"
#include "main/cli_parser.hpp"
#include "main/config_file.hpp"
#include "main/help.hpp"
#include "main/process_users.hpp"
#include "main/secrets.hpp"
#include "main/status_command.hpp"
#include "tools/email/send_email.hpp"
#include "tools/logger/run_log.hpp"

namespace staffsync::main {

namespace {

config::Cli g_cli;

void writeAll(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// 0 for every run that reached the dispatcher, unless the run log failed.
int exitStatus() { return tools::RunLogFailed() ? 1 : 0; }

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
  // The token and password files fill their settings before anything reads
  // them; a file that cannot be used is a configuration error.
  if (auto secrets = LoadSecretFiles(g_cli.Global); !secrets) {
    writeAll(stderr, FormatUsageError(program, secrets.error().Text()));
    return 1;
  }

  // status only reads the state folder: it needs no Jira client and writes no
  // run log, so that monitoring can call it every minute.
  if (parsed.command == "status") return RunStatusCommand(g_cli);

  auto client = atlassian::NewClient(g_cli.Global);
  if (!client) {
    tools::LogOutput(fmt::format("Ошибка инициализации клиента Jira: {}", client.error().Text()),
                     "[JIRA]", tools::kError);
    return exitStatus();
  }

  const std::string& command = parsed.command;
  if (command == "process-users") {
    WarnAboutReadableSecrets(g_cli);
    // A run refused before any change fails the process, so that cron and
    // systemd report it; failed steps inside a run do not.
    if (processUsers(*client, g_cli, tools::SendEmail) == RunOutcome::kRefused) return 1;
  } else if (command == "send-email") {
    tools::LogOutput("Отправка сообщений на почту ведётся через создание пользователей",
                     "[Отправка почты]", tools::kError);
  } else if (command == "version") {
    tools::StandardLog(fmt::format("Версия программы: {}\n", kVersion));
  }
  return exitStatus();
}

}  // namespace staffsync::main
