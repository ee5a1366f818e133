/*
 * Builds the text of --help and of usage errors from the settings model's option and command
 * tables. RenderHelp gets an option section's rows from sectionRows, which pairs each option's
 * forms with its help text, and lays them out in two columns with appendRows. The help column is
 * placed after the widest forms that fit under a cap tied to the width. wrap breaks help text into
 * lines, which appendRows and appendWrapped then indent. The exit status rows use the same
 * two-column layout. HelpWidth chooses the width from COLUMNS or the terminal, and ProgramName and
 * FormatUsageError shape the program name and the error leader.
 */
#include "main/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "main/settings_model.hpp"
#include "tools/text.hpp"

namespace staffsync::main {

using tools::Quote;
using tools::CharCount;

namespace {

// Lowest number of columns left for wrapped text, so a narrow terminal or a deep indent still
// leaves room: at width 20 with help starting at column 34, text wraps at 10 instead of a negative
// width.
constexpr int kMinTextWidth = 10;

// An option's row; both texts empty for the empty row between groups.
struct Row {
  std::string forms;
  std::string help;
};

// Builds the left column. Without a short name, four spaces keep long names aligned under those
// that have one. An Integer option shows its default or INT, and a Text option shows its quoted
// default or STRING.
std::string forms(const OptionDef& o) {
  std::string out = o.shortName ? std::string("-") + o.shortName + ", --" : "    --";
  out += o.longName;
  switch (o.kind) {
    case OptionKind::Flag: break;
    case OptionKind::Map: out += "=KEY=VALUE;..."; break;
    case OptionKind::List: out += "=LIST"; break;
    // Appended piece by piece: "=" + std::string trips GCC 12's -Wrestrict at -O3.
    case OptionKind::Integer: out.append("=").append(o.defaultValue.value_or("INT")); break;
    case OptionKind::Text: out.append("=").append(o.defaultValue ? Quote(*o.defaultValue) : "STRING"); break;
  }
  return out;
}

// Greedy wrap at spaces to lines of at most `width` characters; a word longer
// than that stands on a line of its own.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t lineChars = 0;
  auto flush = [&] {
    lines.push_back(line);
    line.clear();
    lineChars = 0;
  };
  std::size_t start = 0;
  // Looping while start <= size still visits the empty tail after a final space or newline. Runs
  // of spaces yield empty words, which are skipped.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    if (!word.empty()) {
      // Width is counted in characters, not bytes, so Cyrillic help text wraps at the same column
      // as ASCII.
      std::size_t chars = CharCount(word);
      // Breaks before a word only when the line already has text and the space plus the word would
      // exceed width. Example at width 10: line "abc" (3) plus "defgh" (5) gives 3+1+5=9 and fits;
      // adding "ij" (2) gives 9+1+2=12 > 10, so "ij" starts a new line.
      if (lineChars > 0 && lineChars + 1 + chars > width) flush();
      if (lineChars > 0) {
        line += ' ';
        ++lineChars;
      }
      line += word;
      lineChars += chars;
    }
    // A newline in the help forces a break, so "a\n\nb" gives "a", an empty line and "b".
    if (end < text.size() && text[end] == '\n') flush();
    start = end + 1;
  }
  // Keeps the last partial line. Empty text returns one empty line, so appendRows can read
  // lines[0] without a check.
  if (lineChars > 0 || lines.empty()) flush();
  return lines;
}

void appendWrapped(std::string& out, std::string_view text, int indent, int width) {
  const auto textWidth = static_cast<std::size_t>(std::max(width - indent, kMinTextWidth));
  for (const std::string& line : wrap(text, textWidth)) {
    out.append(static_cast<std::size_t>(indent), ' ').append(line).append("\n");
  }
}

// Two columns: the forms, indented by two, and the help text. Forms wider than
// the column stand on a line of their own with the help below them.
void appendRows(std::string& out, const std::vector<Row>& rows, int width) {
  // The forms column is sized by the widest forms no longer than cap, which is 3/8 of the width
  // kept between 10 and 30. At width 80, 30 stays 30; at width 20, 7 is raised to 10. Longer forms
  // do not widen the column; they stand on their own line.
  const std::size_t cap = static_cast<std::size_t>(std::clamp(width * 3 / 8, 10, 30));
  std::size_t column = 0;
  for (const Row& r : rows) {
    std::size_t n = CharCount(r.forms);
    if (n <= cap) column = std::max(column, n);
  }
  // Help starts after the two-space indent, the column and a two-space gap.
  const int helpAt = static_cast<int>(2 + column + 2);
  const auto textWidth = static_cast<std::size_t>(std::max(width - helpAt, kMinTextWidth));
  for (const Row& r : rows) {
    // An empty Row is the separator that RenderHelp places between the top flags and the command's
    // own.
    if (r.forms.empty()) {
      out += "\n";
      continue;
    }
    std::vector<std::string> lines = wrap(r.help, textWidth);
    std::size_t n = CharCount(r.forms);
    out += "  " + r.forms;
    std::size_t first = 0;
    // Forms that fit the column get the first help line on the same row, padded to the column plus
    // two. Otherwise every help line goes below, indented to helpAt.
    if (n <= column) {
      out.append(column - n + 2, ' ').append(lines[0]);
      first = 1;
    }
    // Trailing spaces never end a row whose help text is empty.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
    for (std::size_t i = first; i < lines.size(); ++i) {
      out.append(static_cast<std::size_t>(helpAt), ' ').append(lines[i]).append("\n");
    }
  }
}

// Keeps the order of Options(), so the help lists options in table order.
std::vector<Row> sectionRows(Section section) {
  std::vector<Row> rows;
  for (const OptionDef& o : Options()) {
    if (o.section == section) rows.push_back({forms(o), o.help});
  }
  return rows;
}

// What the exit status of `command` ("" for the top level) tells cron and
// systemd; empty for the commands that have nothing to add.
std::vector<Row> exitStatusRows(std::string_view command) {
  // The top-level help shows the process-users codes.
  if (command.empty() || command == "process-users") {
    return {
        {"0", "запуск прошёл, список сотрудников с ошибками пуст"},
        {"1", "запуск отклонён до любого изменения, или ошибка в командной строке или файле "
              "настроек"},
        {"2", "запуск прошёл, но список сотрудников с ошибками не пуст: нужно посмотреть error.log"},
        {"3", "идёт другой запуск: папка состояния занята"},
        {"4", "запуск остановлен раньше времени: сигнал, или журнал запуска не записывается"},
    };
  }
  if (command == "plan") {
    return {
        {"0", "делать нечего и смотреть нечего: действий нет, отчёты пусты"},
        {"1", "сайт, файл сотрудников или каталог Jira не прочитать, или ошибка в командной строке или "
              "файле настроек"},
        {"2", "есть действия или записи в отчётах"},
    };
  }
  if (command == "status") {
    return {
        {"0", "незавершённых и брошенных шагов нет (или запусков ещё не было)"},
        {"1", "состояние не прочитать"},
        {"2", "есть незавершённые или брошенные шаги"},
        {"3", "только с --clear: идёт другой запуск, ничего не изменено"},
    };
  }
  // Other commands get no Exit status section.
  return {};
}

void appendExitStatus(std::string& out, std::string_view command, int width) {
  const std::vector<Row> rows = exitStatusRows(command);
  if (rows.empty()) return;
  out += "\nExit status:\n";
  appendRows(out, rows, width);
}

}  // namespace

std::string RenderHelp(std::string_view program, std::string_view command, int width) {
  std::string out;
  // When there is no chosen command, as for an empty name or a null from FindCommand, the
  // top-level help is rendered.
  const CommandDef* chosen = command.empty() ? nullptr : FindCommand(command);
  // The top section's options appear in both kinds of help. A command's own section is appended
  // after an empty separator row.
  std::vector<Row> rows = sectionRows(Section::Top);
  if (!chosen) {
    out += "Usage: " + std::string(program) + " <command> [flags]\n\nFlags:\n";
    appendRows(out, rows, width);
    out += "\nCommands:\n";
    bool first = true;
    for (const CommandDef& c : Commands()) {
      if (!first) out += "\n";
      first = false;
      out += "  " + std::string(c.name) + " [flags]\n";
      if (!c.help.empty()) appendWrapped(out, c.help, 4, width);
    }
    appendExitStatus(out, "", width);
    out += "\nRun \"" + std::string(program) + " <command> --help\" for more information on a command.\n";
    return out;
  }
  out += "Usage: " + std::string(program) + " " + std::string(chosen->name) + " [flags]\n";
  if (!chosen->help.empty()) {
    out += "\n";
    appendWrapped(out, chosen->help, 0, width);
  }
  if (chosen->ownSection) {
    std::vector<Row> own = sectionRows(*chosen->ownSection);
    rows.push_back({});
    rows.insert(rows.end(), own.begin(), own.end());
  }
  out += "\nFlags:\n";
  appendRows(out, rows, width);
  appendExitStatus(out, chosen->name, width);
  return out;
}

int HelpWidth() {
  // COLUMNS counts only when all of it is a positive decimal: "120" gives 120, while "120x", "0"
  // or "-5" fall through to the terminal query.
  if (const char* columns = std::getenv("COLUMNS"); columns && *columns) {
    std::string_view text(columns);
    int width = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), width);
    if (ec == std::errc() && ptr == text.data() + text.size() && width > 0) return width;
  }
  struct winsize ws {};
  // When standard output is not a terminal, such as a pipe, the ioctl fails and 80 is used.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string FormatUsageError(std::string_view program, std::string_view message) {
  const std::string leader = std::string(program) + ": error: ";
  // The indent counts the leader's characters, so continuation lines align under the message even
  // when the program name is not ASCII.
  const std::string indent(CharCount(leader), ' ');
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out = leader;
  // Each newline is followed by the indent. Trailing newlines were trimmed first, so the output
  // does not end in an indented empty line.
  for (char c : message) {
    out += c;
    if (c == '\n') out += indent;
  }
  out += "\n";
  return out;
}

std::string ProgramName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  // Trailing slashes are trimmed first, keeping a lone "/": "/usr/bin/staffsync/" gives
  // "staffsync".
  if (auto slash = argv0.rfind('/'); slash != std::string_view::npos && argv0.size() > 1) {
    argv0.remove_prefix(slash + 1);
  }
  // Empty text, or a path of only slashes ("///" trims to "/"), falls back to the default name.
  if (argv0.empty() || argv0 == "/") return "staffsync";
  return std::string(argv0);
}

}  // namespace staffsync::main
