// The help output as the user reads it, at the usual and at narrow widths, and
// the framing of a usage error.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "main/help.hpp"

namespace staffsync::main {
namespace {

// Expected texts for an installation with the stock defaults of the site,
// the sender and the mail server.
bool stockDefaults() {
  // The expected texts below carry the compiled-in defaults of --host, --from and --smtp-host;
  // when any default differs, RendersAtTheGivenWidth skips rather than failing on those lines.
  return std::string(build::kDefaultHost) == "https://jira.example.com" &&
         std::string(build::kDefaultFrom) == "noreply@example.com" &&
         std::string(build::kDefaultSmtpHost) == "mail.example.com";
}

// Descriptions start at column 29: the longest label kept on its row is "
// --request-timeout=120" (27 columns) plus two spaces, and longer labels such as --data-file,
// --host and --departments-jira take a line of their own with the description under them. Width
// counts characters, not bytes: the --dry-run description fills its row to exactly 80 columns, 29
// plus 51 characters, most of them two-byte Cyrillic, which a byte count would have wrapped much
// earlier. Command texts are indented by 4, and exit code texts continue at column 6.
const char* const kTopAt80 = R"HELP(Usage: staffsync <command> [flags]

Flags:
  -h, --help                 Show context-sensitive help.
  -c, --config-file=""       Относительный или абсолютный путь до yaml файла
                             конфигурации, например ./config/config.yaml
      --use-vault            Использовать Vault для получения секретной
                             информации
      --dry-run              Только обрабатывать информацию, но не отправлять её
                             на целевой сайт
  -f, --data-file="./data/users_bramblecove.csv"
                             Относительный или абсолютный путь до файла со
                             списком сотрудников, например
                             ./data/users_bramblecove.csv
  -j, --host="https://jira.example.com"
                             Путь до целевого сайта Jira, например
                             https://jira.example.com
      --request-timeout=120  Предел времени одного запроса к Jira в секундах,
                             ожидание ответа включительно
  -t, --token=STRING         Токен, под которым будет выполнено подключение к
                             Jira
      --token-file=STRING    Файл, первая строка которого - токен (вместо
                             --token: так токен не виден в списке процессов)
      --departments-jira=KEY=VALUE;...
                             Маппинг GUID подразделения из 1С → группа Jira
      --state-dir="state"    Папка, в которой запуски помнят последний
                             завершённый день и незавершённые шаги

Commands:
  process-users [flags]
    Обработать по файлу пользователей, которые выходят на работу сегодня и были
    уволены

  plan [flags]
    Показать, что сделал бы запуск process-users, и отчёты по каталогу Jira,
    ничего не меняя

  send-email [flags]
    Отправить сообщения новичкам

  status [flags]
    Показать состояние: последний запуск, последний завершённый день,
    незавершённые и брошенные шаги

  version [flags]

Exit status:
  0  запуск прошёл, список сотрудников с ошибками пуст
  1  запуск отклонён до любого изменения, или ошибка в командной строке или
     файле настроек
  2  запуск прошёл, но список сотрудников с ошибками не пуст: нужно посмотреть
     error.log
  3  идёт другой запуск: папка состояния занята
  4  запуск остановлен раньше времени: сигнал, или журнал запуска не
     записывается

Run "staffsync <command> --help" for more information on a command.
)HELP";

// A command's help puts its description under the usage line and lists the shared flags, a blank
// line, then its own flags, all aligned to one column. Here the column is 30, set by "
// --max-deactivations=30" (28 columns) plus two, one more than at the top level; that column
// pushes "её" off the --dry-run row (30 + 51 = 81 > 80), so the shared descriptions wrap
// differently from kTopAt80. There is no Commands section and no closing "Run" line.
const char* const kProcessUsersAt80 = R"HELP(Usage: staffsync process-users [flags]

Обработать по файлу пользователей, которые выходят на работу сегодня и были
уволены

Flags:
  -h, --help                  Show context-sensitive help.
  -c, --config-file=""        Относительный или абсолютный путь до yaml файла
                              конфигурации, например ./config/config.yaml
      --use-vault             Использовать Vault для получения секретной
                              информации
      --dry-run               Только обрабатывать информацию, но не отправлять
                              её на целевой сайт
  -f, --data-file="./data/users_bramblecove.csv"
                              Относительный или абсолютный путь до файла со
                              списком сотрудников, например
                              ./data/users_bramblecove.csv
  -j, --host="https://jira.example.com"
                              Путь до целевого сайта Jira, например
                              https://jira.example.com
      --request-timeout=120   Предел времени одного запроса к Jira в секундах,
                              ожидание ответа включительно
  -t, --token=STRING          Токен, под которым будет выполнено подключение к
                              Jira
      --token-file=STRING     Файл, первая строка которого - токен (вместо
                              --token: так токен не виден в списке процессов)
      --departments-jira=KEY=VALUE;...
                              Маппинг GUID подразделения из 1С → группа Jira
      --state-dir="state"     Папка, в которой запуски помнят последний
                              завершённый день и незавершённые шаги

      --default-groups="confluence-users"
                              Стандартные группы, которые назначаются созданным
                              пользователям. Разделитель - запятая
      --disable-all           Отключать всех пользователей, а не только
                              уволенных сегодня
      --create-all            Создавать всех пользователей, а не только принятых
                              на работу сегодня
      --max-deactivations=30  Наибольшее число отключений за запуск: если их
                              больше, запуск ничего не меняет и завершается с
                              ошибкой (0 - без предела)
      --catch-up-days=31      Сколько пропущенных дней запуск навёрстывает сам;
                              если пропущено больше, запуск ничего не меняет и
                              завершается с ошибкой
      --retry-days=7          Сколько дней после первой неудачи шаг повторяется
                              следующими запусками, прежде чем он брошен
      --max-staff-drop=20     На сколько процентов может уменьшиться число
                              работающих сотрудников с прошлого завершённого
                              запуска; если больше, запуск ничего не меняет и
                              завершается с ошибкой (0 - без проверки)
      --metrics-file=STRING   Файл метрик запуска для textfile collector
                              node_exporter (пусто - не писать)
      --keep-accounts=LIST    Логины служебных учётных записей, которые не
                              считаются осиротевшими. Разделитель - запятая
      --keep-groups=LIST      Группы, участники которых не считаются
                              осиротевшими учётными записями. Разделитель -
                              запятая
      --connections=1         Сколько сотрудников обрабатывается одновременно,
                              каждый через своё соединение с Jira (от 1 до 16)

Exit status:
  0  запуск прошёл, список сотрудников с ошибками пуст
  1  запуск отклонён до любого изменения, или ошибка в командной строке или
     файле настроек
  2  запуск прошёл, но список сотрудников с ошибками не пуст: нужно посмотреть
     error.log
  3  идёт другой запуск: папка состояния занята
  4  запуск остановлен раньше времени: сигнал, или журнал запуска не
     записывается
)HELP";

// version has no description and no flags of its own, so its help is the usage line and the shared
// flags at the top level's column 29, with no blank line, second group, exit codes or closing line
// after them.
const char* const kVersionAt80 = R"HELP(Usage: staffsync version [flags]

Flags:
  -h, --help                 Show context-sensitive help.
  -c, --config-file=""       Относительный или абсолютный путь до yaml файла
                             конфигурации, например ./config/config.yaml
      --use-vault            Использовать Vault для получения секретной
                             информации
      --dry-run              Только обрабатывать информацию, но не отправлять её
                             на целевой сайт
  -f, --data-file="./data/users_bramblecove.csv"
                             Относительный или абсолютный путь до файла со
                             списком сотрудников, например
                             ./data/users_bramblecove.csv
  -j, --host="https://jira.example.com"
                             Путь до целевого сайта Jira, например
                             https://jira.example.com
      --request-timeout=120  Предел времени одного запроса к Jira в секундах,
                             ожидание ответа включительно
  -t, --token=STRING         Токен, под которым будет выполнено подключение к
                             Jira
      --token-file=STRING    Файл, первая строка которого - токен (вместо
                             --token: так токен не виден в списке процессов)
      --departments-jira=KEY=VALUE;...
                             Маппинг GUID подразделения из 1С → группа Jira
      --state-dir="state"    Папка, в которой запуски помнят последний
                             завершённый день и незавершённые шаги
)HELP";

// At width 40 the column drops to 19, from "      --use-vault" (17 columns) plus two, and a label
// such as "  -t, --token=STRING" (20 columns) now goes on its own line. A word that fits on no
// row, like ./data/users_bramblecove.csv (19 + 28 = 47 columns), stays whole and runs past the
// width instead of being cut, while "Show context-sensitive" (19 + 22 = 41) is split after "Show".
// Commands and exit codes rewrap to 40 with their own indents.
const char* const kTopAt40 = R"HELP(Usage: staffsync <command> [flags]

Flags:
  -h, --help       Show
                   context-sensitive
                   help.
  -c, --config-file=""
                   Относительный или
                   абсолютный путь до
                   yaml файла
                   конфигурации,
                   например
                   ./config/config.yaml
      --use-vault  Использовать Vault
                   для получения
                   секретной информации
      --dry-run    Только обрабатывать
                   информацию, но не
                   отправлять её на
                   целевой сайт
  -f, --data-file="./data/users_bramblecove.csv"
                   Относительный или
                   абсолютный путь до
                   файла со списком
                   сотрудников, например
                   ./data/users_bramblecove.csv
  -j, --host="https://jira.example.com"
                   Путь до целевого
                   сайта Jira, например
                   https://jira.example.com
      --request-timeout=120
                   Предел времени одного
                   запроса к Jira в
                   секундах, ожидание
                   ответа включительно
  -t, --token=STRING
                   Токен, под которым
                   будет выполнено
                   подключение к Jira
      --token-file=STRING
                   Файл, первая строка
                   которого - токен
                   (вместо --token: так
                   токен не виден в
                   списке процессов)
      --departments-jira=KEY=VALUE;...
                   Маппинг GUID
                   подразделения из 1С →
                   группа Jira
      --state-dir="state"
                   Папка, в которой
                   запуски помнят
                   последний завершённый
                   день и незавершённые
                   шаги

Commands:
  process-users [flags]
    Обработать по файлу пользователей,
    которые выходят на работу сегодня и
    были уволены

  plan [flags]
    Показать, что сделал бы запуск
    process-users, и отчёты по каталогу
    Jira, ничего не меняя

  send-email [flags]
    Отправить сообщения новичкам

  status [flags]
    Показать состояние: последний
    запуск, последний завершённый день,
    незавершённые и брошенные шаги

  version [flags]

Exit status:
  0  запуск прошёл, список сотрудников с
     ошибками пуст
  1  запуск отклонён до любого
     изменения, или ошибка в командной
     строке или файле настроек
  2  запуск прошёл, но список
     сотрудников с ошибками не пуст:
     нужно посмотреть error.log
  3  идёт другой запуск: папка состояния
     занята
  4  запуск остановлен раньше времени:
     сигнал, или журнал запуска не
     записывается

Run "staffsync <command> --help" for more information on a command.
)HELP";

// At width 60 the column is 25, from "      --password=STRING" (23 columns) plus two, while "
// --token-file=STRING" (25 columns) already goes on its own line. As with process-users,
// send-email's own flags follow the shared ones after a blank line, but this help has no Exit
// status section. Flags without a value, such as --allow-plaintext-auth, show no "=", numeric
// defaults like --smtp-port=25 show bare and string defaults quoted.
const char* const kSendEmailAt60 = R"HELP(Usage: staffsync send-email [flags]

Отправить сообщения новичкам

Flags:
  -h, --help             Show context-sensitive help.
  -c, --config-file=""   Относительный или абсолютный путь
                         до yaml файла конфигурации,
                         например ./config/config.yaml
      --use-vault        Использовать Vault для получения
                         секретной информации
      --dry-run          Только обрабатывать информацию, но
                         не отправлять её на целевой сайт
  -f, --data-file="./data/users_bramblecove.csv"
                         Относительный или абсолютный путь
                         до файла со списком сотрудников,
                         например
                         ./data/users_bramblecove.csv
  -j, --host="https://jira.example.com"
                         Путь до целевого сайта Jira,
                         например https://jira.example.com
      --request-timeout=120
                         Предел времени одного запроса к
                         Jira в секундах, ожидание ответа
                         включительно
  -t, --token=STRING     Токен, под которым будет выполнено
                         подключение к Jira
      --token-file=STRING
                         Файл, первая строка которого -
                         токен (вместо --token: так токен не
                         виден в списке процессов)
      --departments-jira=KEY=VALUE;...
                         Маппинг GUID подразделения из 1С →
                         группа Jira
      --state-dir="state"
                         Папка, в которой запуски помнят
                         последний завершённый день и
                         незавершённые шаги

      --send-email-to-new
                         Отправлять почту новым сотруднникам
      --send-email-to-reactivated
                         Отправлять письмо-приветствие и
                         сотрудникам, чья учётная запись
                         снова включена
  -e, --email-file="./data/email/draft.htm"
                         Относительный или абсолютный путь
                         до файла с телом
                         письма-приветствия, например
                         ./data/email/draft.htm
  -i, --images-folder="./data/email/images"
                         Относительный или абсолютный путь
                         до папки с картинками, например
                         ./data/email/images
      --from="noreply@example.com"
                         Почтовый ящик, от которого идёт
                         отправка сообщения, например
                         noreply@example.com
      --to=STRING        Получатель сообщения
      --subject="Привет, коллега!"
                         Тема сообщения
      --password=STRING  Пароль от почтового ящика,
                         указанного в From
      --password-file=STRING
                         Файл, первая строка которого -
                         пароль от почтового ящика (вместо
                         --password)
      --smtp-host="mail.example.com"
                         Почтовый сервер, отправляющий
                         сообщения
      --smtp-port=25     Порт почтового сервера,
                         отправляющий сообщения
      --allow-plaintext-auth
                         Разрешить PLAIN и LOGIN, передающие
                         пароль открытым текстом, на
                         соединении без TLS
)HELP";

// RenderHelp output is compared byte for byte with the texts above, an empty command meaning the
// top level; any change to a flag, its text, a default or the wrapping rules shows up here and
// needs the expected text changed with it.
TEST(Help, RendersAtTheGivenWidth) {
  if (!stockDefaults()) GTEST_SKIP() << "built with other installation defaults";
  const struct {
    const char* label;
    const char* command;
    int width;
    const char* want;
  } cases[] = {
      {"top level at 80", "", 80, kTopAt80},
      {"process-users at 80: both groups", "process-users", 80, kProcessUsersAt80},
      {"version at 80: no help text, no own options", "version", 80, kVersionAt80},
      {"top level at 40", "", 40, kTopAt40},
      {"send-email at 60", "send-email", 60, kSendEmailAt60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderHelp("staffsync", c.command, c.width), c.want) << c.label;
  }
}

// The name passed in replaces the program name both in the usage line and in the closing line;
// nothing here depends on installation defaults, so this test is never skipped.
TEST(Help, ProgramNameAppearsInUsageAndClosingLine) {
  std::string help = RenderHelp("ss", "", 80);
  EXPECT_TRUE(help.starts_with("Usage: ss <command> [flags]\n")) << help;
  EXPECT_TRUE(help.ends_with("\nRun \"ss <command> --help\" for more information on a command.\n"))
      << help;
  EXPECT_TRUE(RenderHelp("ss", "send-email", 80).starts_with("Usage: ss send-email [flags]\n"));
}

// A positive integer in COLUMNS is taken as the width as it is. Empty, zero, negative and
// non-numeric values are checked only when standard output (descriptor 1) is not a terminal, where
// the fallback expected is 80; on a terminal the test makes no claim about the fallback.
TEST(Help, WidthComesFromColumns) {
  const char* saved = std::getenv("COLUMNS");
  // The value is copied before setenv is called, since the pointer getenv returned may not stay
  // valid once the environment changes.
  const std::string keep = saved ? saved : "";
  setenv("COLUMNS", "123", 1);
  EXPECT_EQ(HelpWidth(), 123) << "COLUMNS=123";
  if (!isatty(1)) {
    for (const char* bad : {"", "0", "-5", "12x", "wide"}) {
      setenv("COLUMNS", bad, 1);
      EXPECT_EQ(HelpWidth(), 80) << "COLUMNS=" << bad << " on a non-terminal";
    }
  }
  // COLUMNS is put back as it was, or removed if it was unset, so later tests in the same process
  // see the original environment.
  if (saved) setenv("COLUMNS", keep.c_str(), 1); else unsetenv("COLUMNS");
}

// FormatUsageError puts "<program>: error: " before the first line and indents each later line by
// that prefix's length in characters: "staffsync: error: " is 18 characters, hence 18 spaces, and
// "синк: error: " is 13 characters though 17 bytes, so the 13 expected spaces show the count is by
// character. Each line ends in a newline.
TEST(Help, UsageErrorFraming) {
  const struct {
    const char* label;
    const char* program;
    const char* message;
    const char* want;
  } cases[] = {
      {"one line", "staffsync", "unknown flag -p", "staffsync: error: unknown flag -p\n"},
      {"continuation lines indented by the leader", "staffsync",
       "yaml: line 2: did not find expected key\nwhile parsing a block mapping",
       "staffsync: error: yaml: line 2: did not find expected key\n"
       "                  while parsing a block mapping\n"},
      {"leader counted in characters", "синк", "a\nb", "синк: error: a\n             b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUsageError(c.program, c.message), c.want) << c.label;
  }
}

// The program name is what follows the last '/', e.g. "./build/ss" gives "ss", and an empty
// argv[0] gives "staffsync".
TEST(Help, ProgramNameIsTheLastPathElement) {
  const struct {
    const char* argv0;
    const char* want;
  } cases[] = {
      {"staffsync", "staffsync"},
      {"/usr/local/bin/staffsync", "staffsync"},
      {"./build/ss", "ss"},
      {"", "staffsync"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramName(c.argv0), c.want) << c.argv0;
}

}  // namespace
}  // namespace staffsync::main
