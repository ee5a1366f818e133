#include "main/settings_model.hpp"

#include "build_config.hpp"

namespace staffsync::main {

namespace {

// The field `path` of the record, as a function the option table binds.
#define STAFFSYNC_FIELD(path) +[](config::Cli& c) -> auto& { return c.path; }

using S = Section;

std::vector<OptionDef> makeOptions() {
  const std::string host = build::kDefaultHost;
  const std::string from = build::kDefaultFrom;
  const std::string smtpHost = build::kDefaultSmtpHost;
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
      {"token", 't', std::nullopt, "Токен, под которым будет выполнено подключение к Jira",
       S::Top, STAFFSYNC_FIELD(Global.Token), true},
      {"departments-jira", 0, std::nullopt,
       "Маппинг GUID подразделения из 1С → группа Jira", S::Top,
       STAFFSYNC_FIELD(Global.DepartmentsJira)},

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

      {"send-email-to-new", 0, "false", "Отправлять почту новым сотруднникам",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.SendEmailToNew)},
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
      {"smtp-host", 0, smtpHost, "Почтовый сервер, отправляющий сообщения", S::SendEmail,
       STAFFSYNC_FIELD(Global.SendEmail.SmtpHost)},
      {"smtp-port", 0, "25", "Порт почтового сервера, отправляющий сообщения",
       S::SendEmail, STAFFSYNC_FIELD(Global.SendEmail.SmtpPort)},
  };
}

#undef STAFFSYNC_FIELD

}  // namespace

const std::vector<OptionDef>& Options() {
  static const std::vector<OptionDef> options = makeOptions();
  return options;
}

const std::vector<CommandDef>& Commands() {
  static const std::vector<CommandDef> commands = {
      {"process-users",
       "Обработать по файлу пользователей, которые выходят на работу сегодня и были уволены",
       S::ProcessUsers},
      {"send-email", "Отправить сообщения новичкам", S::SendEmail},
      {"version", "", std::nullopt},
  };
  return commands;
}

std::string_view SectionCommand(Section section) {
  switch (section) {
    case S::ProcessUsers: return "process-users";
    case S::SendEmail: return "send-email";
    case S::Top: break;
  }
  return "";
}

const CommandDef* FindCommand(std::string_view name) {
  for (const CommandDef& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace staffsync::main
