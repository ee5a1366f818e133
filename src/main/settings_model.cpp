/*
 * Builds the option and command tables that the settings model describes, once each, and answers
 * lookups on them. makeOptions lists every option as an OptionDef and binds each one to its field
 * in config::Cli through STAFFSYNC_FIELD, so the field's type fixes the option's kind. Options and
 * Commands keep their tables in function-local statics built on the first call, and SectionCommand
 * and FindCommand read from those. The pointers and references handed out stay valid for the rest
 * of the program, because the statics are never rebuilt.
 */
#include "main/settings_model.hpp"

#include "build_config.hpp"

namespace staffsync::main {

namespace {

// The field `path` of the record, as a function the option table binds.
#define STAFFSYNC_FIELD(path) +[](config::Cli& c) -> auto& { return c.path; }

using S = Section;

// The unary + in STAFFSYNC_FIELD turns the captureless lambda into a plain function pointer, which
// the OptionDef template needs to deduce T from the field's type. A field of a type without a
// KindOfField specialisation then fails to compile.
std::vector<OptionDef> makeOptions() {
  // The build's defaults are copied into strings so they can serve both as default values and
  // inside the help texts of --host and --from.
  const std::string host = build::kDefaultHost;
  const std::string from = build::kDefaultFrom;
  const std::string smtpHost = build::kDefaultSmtpHost;
  // Entries with three values take the constructor without a field, which only --help uses; all
  // the others bind a field. Defaults are command-line text that is parsed by the field's kind,
  // for example "30" for the integer --max-deactivations and "false" for flags, while std::nullopt
  // leaves the zero value. The trailing true marks --token and --password as secrets. The "1"
  // given for --connections is later checked against 1 to 16 by ConnectionsOutOfRange.
  return {
      {"help", 'h', "Show context-sensitive help."},
      {"config-file", 'c', "",
       "Относительный или абсолютный путь до yaml файла конфигурации, например "
       "./config/config.yaml",
       S::Top, STAFFSYNC_FIELD(ConfigFile)},
      {"use-vault", 0, "false", "Использовать Vault для получения секретной информации",
       S::Top, STAFFSYNC_FIELD(Global.UseVault)},
      {"dry-run", 0, "false",
       "Только обрабатывать информацию, но не отправлять её на целевой сайт", S::Top,
       STAFFSYNC_FIELD(Global.DryRun)},
      {"data-file", 'f', "./data/users_bramblecove.csv",
       "Относительный или абсолютный путь до файла со списком сотрудников, например "
       "./data/users_bramblecove.csv",
       S::Top, STAFFSYNC_FIELD(Global.DataFile)},
      {"host", 'j', host, "Путь до целевого сайта Jira, например " + host, S::Top,
       STAFFSYNC_FIELD(Global.Host)},
      {"request-timeout", 0, "120",
       "Предел времени одного запроса к Jira в секундах, ожидание ответа включительно", S::Top,
       STAFFSYNC_FIELD(Global.RequestTimeout)},
      {"token", 't', std::nullopt, "Токен, под которым будет выполнено подключение к Jira",
       S::Top, STAFFSYNC_FIELD(Global.Token), true},
      {"token-file", 0, std::nullopt,
       "Файл, первая строка которого - токен (вместо --token: так токен не виден в списке "
       "процессов)",
       S::Top, STAFFSYNC_FIELD(Global.TokenFile)},
      {"departments-jira", 0, std::nullopt,
       "Маппинг GUID подразделения из 1С → группа Jira", S::Top,
       STAFFSYNC_FIELD(Global.DepartmentsJira)},
      {"state-dir", 0, "state",
       "Папка, в которой запуски помнят последний завершённый день и незавершённые шаги",
       S::Top, STAFFSYNC_FIELD(Global.StateDir)},

      {"default-groups", 0, "confluence-users",
       "Стандартные группы, которые назначаются созданным пользователям. Разделитель - запятая",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.DefaultGroups)},
      {"disable-all", 0, "false",
       "Отключать всех пользователей, а не только уволенных сегодня", S::ProcessUsers,
       STAFFSYNC_FIELD(Global.ProcessUsers.DisableAll)},
      {"create-all", 0, "false",
       "Создавать всех пользователей, а не только принятых на работу сегодня", S::ProcessUsers,
       STAFFSYNC_FIELD(Global.ProcessUsers.CreateAll)},
      {"max-deactivations", 0, "30",
       "Наибольшее число отключений за запуск: если их больше, запуск ничего не меняет и "
       "завершается с ошибкой (0 - без предела)",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.MaxDeactivations)},
      {"catch-up-days", 0, "31",
       "Сколько пропущенных дней запуск навёрстывает сам; если пропущено больше, запуск "
       "ничего не меняет и завершается с ошибкой",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.CatchUpDays)},
      {"retry-days", 0, "7",
       "Сколько дней после первой неудачи шаг повторяется следующими запусками, прежде чем "
       "он брошен",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.RetryDays)},
      {"max-staff-drop", 0, "20",
       "На сколько процентов может уменьшиться число работающих сотрудников с прошлого "
       "завершённого запуска; если больше, запуск ничего не меняет и завершается с ошибкой (0 - "
       "без проверки)",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.MaxStaffDrop)},
      {"metrics-file", 0, std::nullopt,
       "Файл метрик запуска для textfile collector node_exporter (пусто - не писать)",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.MetricsFile)},
      {"keep-accounts", 0, std::nullopt,
       "Логины служебных учётных записей, которые не считаются осиротевшими. Разделитель - "
       "запятая",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.KeepAccounts)},
      {"keep-groups", 0, std::nullopt,
       "Группы, участники которых не считаются осиротевшими учётными записями. Разделитель - "
       "запятая",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.KeepGroups)},
      {"connections", 0, "1",
       "Сколько сотрудников обрабатывается одновременно, каждый через своё соединение с Jira (от 1 "
       "до 16)",
       S::ProcessUsers, STAFFSYNC_FIELD(Global.ProcessUsers.Connections)},

      {"send-email-to-new", 0, "false", "Отправлять почту новым сотруднникам",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.SendEmailToNew)},
      {"send-email-to-reactivated", 0, "false",
       "Отправлять письмо-приветствие и сотрудникам, чья учётная запись снова включена",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.SendEmailToReactivated)},
      {"email-file", 'e', "./data/email/draft.htm",
       "Относительный или абсолютный путь до файла с телом письма-приветствия, например "
       "./data/email/draft.htm",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.EmailFile)},
      {"images-folder", 'i', "./data/email/images",
       "Относительный или абсолютный путь до папки с картинками, например ./data/email/images",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.ImagesFolder)},
      {"from", 0, from,
       "Почтовый ящик, от которого идёт отправка сообщения, например " + from, S::SendEmail,
       STAFFSYNC_FIELD(Global.SendEmail.From)},
      {"to", 0, std::nullopt, "Получатель сообщения", S::SendEmail,
       STAFFSYNC_FIELD(Global.SendEmail.To)},
      {"subject", 0, "Привет, коллега!", "Тема сообщения", S::SendEmail,
       STAFFSYNC_FIELD(Global.SendEmail.Subject)},
      {"password", 0, std::nullopt, "Пароль от почтового ящика, указанного в From",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.Password), true},
      {"password-file", 0, std::nullopt,
       "Файл, первая строка которого - пароль от почтового ящика (вместо --password)",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.PasswordFile)},
      {"smtp-host", 0, smtpHost, "Почтовый сервер, отправляющий сообщения", S::SendEmail,
       STAFFSYNC_FIELD(Global.SendEmail.SmtpHost)},
      {"smtp-port", 0, "25", "Порт почтового сервера, отправляющий сообщения",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.SmtpPort)},
      {"allow-plaintext-auth", 0, "false",
       "Разрешить PLAIN и LOGIN, передающие пароль открытым текстом, на соединении без TLS",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.AllowPlaintextAuth)},

      {"clear", 0, std::nullopt,
       "Забыть брошенные шаги сотрудника с этим логином (* - всех сотрудников)", S::Status,
       STAFFSYNC_FIELD(Global.StatusCommand.Clear)},
  };
}

#undef STAFFSYNC_FIELD

}  // namespace

const std::vector<OptionDef>& Options() {
  // Built on the first call; C++ runs this initialisation only once even with concurrent callers,
  // and every caller gets the same vector.
  static const std::vector<OptionDef> options = makeOptions();
  return options;
}

const std::vector<CommandDef>& Commands() {
  // plan shares the ProcessUsers section and so takes the same options as process-users; version
  // has no help text and no section, so it has no options of its own.
  static const std::vector<CommandDef> commands = {
      {"process-users",
       "Обработать по файлу пользователей, которые выходят на работу сегодня и были уволены",
       S::ProcessUsers},
      {"plan",
       "Показать, что сделал бы запуск process-users, и отчёты по каталогу Jira, ничего не "
       "меняя",
       S::ProcessUsers},
      {"send-email", "Отправить сообщения новичкам", S::SendEmail},
      {"status",
       "Показать состояние: последний запуск, последний завершённый день, незавершённые и "
       "брошенные шаги",
       S::Status},
      {"version", "", std::nullopt},
  };
  return commands;
}

// Maps a section back to the command listed for it; plan also uses ProcessUsers, but this mapping
// gives process-users.
std::string_view SectionCommand(Section section) {
  switch (section) {
    case S::ProcessUsers: return "process-users";
    case S::SendEmail: return "send-email";
    case S::Status: return "status";
    // Top has no command. Because the switch has no default, a new enumerator left out here can
    // draw a compiler warning, and any other value falls through to the empty string.
    case S::Top: break;
  }
  return "";
}

// A linear, exact, case-sensitive match over Commands(), whose returned pointer points into the
// static table and stays valid; "plan" finds its entry, "Plan" gives nullptr.
const CommandDef* FindCommand(std::string_view name) {
  for (const CommandDef& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace staffsync::main
