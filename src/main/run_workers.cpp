/*
 * Runs one pass over a list of employees, on one thread or on several, each worker with its own
 * Jira connection. Thread-local pointers send RunContext::Directory and NoteWorkerError to the
 * current worker's connection and to that employee's own error list. Each employee's log lines are
 * captured and released in employee order, and the errors are merged in the same order. Extra
 * connections are opened when first needed and kept in ctx.workerDirectories for later passes.
 */
#include "main/run_workers.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tools/logger/log_capture.hpp"
#include "tools/workers/ordered_pool.hpp"

namespace staffsync::main {

namespace {

// Set while a worker handles one employee.
thread_local atlassian::Directory* t_directory = nullptr;
// This is null outside a multi-worker pass, where NoteWorkerError returns false and the caller
// must record the error itself.
thread_local std::vector<config::StaffInfo>* t_errors = nullptr;

// How many workers the pass gets: the setting, less when a further
// connection could not be made.
std::size_t workerCount(RunContext& ctx) {
  // Connections 0 becomes 1, and anything above kMaxConnections becomes kMaxConnections.
  const auto wanted =
      static_cast<std::size_t>(std::clamp<std::int64_t>(ctx.g.ProcessUsers.Connections, 1, config::kMaxConnections));
  if (wanted == 1 || !ctx.services.newDirectory) return 1;
  // The main connection counts as one, so wanted 4 opens at most 3 more. After one failed open,
  // the run tries no further.
  while (ctx.workerDirectories.size() + 1 < wanted && !ctx.noMoreDirectories) {
    auto made = ctx.services.newDirectory();
    if (!made) {
      ctx.noMoreDirectories = true;
      LogError(fmt::format("Не удалось открыть ещё одно соединение с Jira, работаем через {}: {}",
                           ctx.workerDirectories.size() + 1, made.error().Text()));
      break;
    }
    ctx.workerDirectories.push_back(std::move(*made));
  }
  return ctx.workerDirectories.size() + 1;
}

}  // namespace

atlassian::Directory& RunContext::Directory() { return t_directory != nullptr ? *t_directory : services.directory; }

bool NoteWorkerError(const config::StaffInfo& employee) {
  if (t_errors == nullptr) return false;
  t_errors->push_back(employee);
  return true;
}

void ForEachEmployee(RunContext& ctx, const std::vector<config::StaffInfo>& employees,
                     const std::function<void(std::size_t)>& handle) {
  tools::OrderedWork work;
  work.mayStart = [&](std::size_t i) { return !ctx.Stopping(employees[i].AdLogin); };
  // There is never more than one worker per employee. With one employee or none, no extra
  // connection is opened.
  const std::size_t workers = employees.size() > 1 ? std::min(workerCount(ctx), employees.size()) : 1;
  if (workers == 1) {
    work.run = [&](std::size_t i, std::size_t) { handle(i); };
    tools::RunInOrder(employees.size(), 1, work);
    return;
  }

  // There is one slot per employee index, so workers never write into the same capture or error
  // list.
  std::vector<tools::LogCapture> captures(employees.size());
  std::vector<std::vector<config::StaffInfo>> errors(employees.size());
  work.run = [&](std::size_t i, std::size_t worker) {
    tools::CaptureScope scope(captures[i]);
    // Worker 0 uses the main connection, and worker k uses workerDirectories[k-1].
    t_directory = worker == 0 ? &ctx.services.directory : ctx.workerDirectories[worker - 1].get();
    t_errors = &errors[i];
    handle(i);
    // The pointers are reset so code running outside handle on this thread falls back to the main
    // connection.
    t_directory = nullptr;
    t_errors = nullptr;
  };
  // The earliest employee under way holds nobody back: its lines go out as
  // they come, so a run log that fails stops the run before its next step.
  work.lead = [&](std::size_t i) { captures[i].Release(); };
  work.finish = [&](std::size_t i) {
    captures[i].Release();
    // Errors reach ctx.lists.StaffError only here, in employee order, whatever order the workers
    // finished in.
    for (config::StaffInfo& employee : errors[i]) ctx.lists.StaffError.push_back(std::move(employee));
  };
  tools::RunInOrder(employees.size(), workers, work);
}

std::optional<std::string> ConnectionsOutOfRange(const config::ProcessUsers& settings) {
  // Both ends of the range are allowed.
  if (settings.Connections >= 1 && settings.Connections <= config::kMaxConnections) return std::nullopt;
  return fmt::format("--connections (connections) должно быть от 1 до {}, а не {}", config::kMaxConnections,
                     settings.Connections);
}

}  // namespace staffsync::main
