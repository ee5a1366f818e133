#!/usr/bin/python3
"""The creation pass of `staffsync process-users --create-all`, written the
way one would write it in Python with `requests`: the yardstick that the
benchmark compares staffsync against.

It reads the same YAML settings and the same staff file (csv module), sorts
the employees the same way, sends the same requests over one
requests.Session (one connection, kept alive) and writes the same run log
lines, opening and closing output.log for every line and echoing each text
to standard output.

    python_equivalent.py -c config.yaml [--cacert cert.pem]

floor_curl.py imports the reading, classification and request-forming
functions from here, so the curl floor sends exactly these requests.
"""

import argparse
import csv
import datetime
import json
import os
import sys
import urllib.parse

USER_PATH = "/rest/api/2/user"
GROUP_PATH = "/rest/api/2/group/user"


# --- settings and staff file ---------------------------------------------------

def load_settings(path):
    import yaml  # Debian python3-yaml

    with open(path, encoding="utf-8") as f:
        values = yaml.safe_load(f) or {}
    process = values.get("processUsers") or {}
    return {
        "host": values.get("host", ""),
        "token": values.get("token", ""),
        "data_file": values.get("dataFile", "./data/users_bramblecove.csv"),
        "departments": values.get("departmentsJira") or {},
        "default_groups": process.get("defaultGroups", "confluence-users"),
        "create_all": bool(process.get("createAll", False)),
    }


def read_staff(path):
    with open(path, encoding="utf-8-sig", newline="") as f:
        return list(csv.DictReader(f, delimiter=";"))


def classify(rows, departments, today=None):
    """Returns (working, go_today): lists of (group text, row) of working
    employees whose office is mapped, all of them and those hired today."""
    today = today or datetime.date.today().isoformat()
    working, go_today = [], []
    for row in rows:
        if row.get("Email", "") == "n/a":
            continue
        if row.get("СтатусРабота", "") != "Работает":
            continue
        guid = row.get("Офис_минус_1_GUID", "").strip()
        group = departments.get(guid)
        if group is None:
            continue
        entry = (group, row)
        if row.get("ДатаПриёма", "") == today:
            go_today.append(entry)
        working.append(entry)
    return working, go_today


# --- request forming -------------------------------------------------------------

_JSON_EXTRA = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
               "\u2028": "\\u2028", "\u2029": "\\u2029"}


def encode_body(obj):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in _JSON_EXTRA.items():
        text = text.replace(ch, esc)
    return (text + "\n").encode("utf-8")


def encode_query(value):
    return urllib.parse.quote(value, safe="")


def create_body(row):
    user = {}
    if row.get("AD_UserID", ""):
        user["name"] = row["AD_UserID"]
    user["notification"] = "true"
    email = row.get("Email", "")
    if email:
        user["emailAddress"] = email
    full = row.get("Фамилия", "") + " " + row.get("Имя", "")
    user["displayName"] = full
    user["active"] = True
    user["applicationKeys"] = ["jira-software"]
    return encode_body(user)


def site_requests(host):
    """The site check staffsync makes before its first change: (method, url, None)."""
    return [("GET", host + "/rest/api/2/serverInfo", None), ("GET", host + "/rest/api/2/myself", None)]


def employee_requests(host, group_text, default_groups, row):
    """The requests of one employee whose account does not exist yet, as
    (method, url, body or None). The lookup comes first; the caller sends the
    rest only when the lookup answers 404."""
    login = row.get("AD_UserID", "")
    out = [("GET", host + USER_PATH + "?username=" + encode_query(login) + "&expand=groups", None),
           ("POST", host + USER_PATH, create_body(row))]
    for text in (group_text, default_groups):
        for group in text.split(","):
            out.append(("POST", host + GROUP_PATH + "?groupname=" + encode_query(group),
                        encode_body({"name": login})))
    return out


def base_headers(token):
    return {"Content-Type": "application/json", "Authorization": "Bearer " + token}


# --- run log -------------------------------------------------------------------

class RunLog:
    def __init__(self):
        now = datetime.datetime.now()
        self.folder = os.path.join("logs", now.strftime("%d-%m-%Y"), now.strftime("%H-%M-%S"))
        self.made = False

    def __call__(self, text, prefix, error=False):
        if not self.made:
            os.makedirs(self.folder, exist_ok=True)
            self.made = True
        stamp = datetime.datetime.now().strftime("%Y/%m/%d %H:%M:%S ")
        tag = "[Ошибка]" if error else "[Инфо]"
        line = (prefix + tag + stamp + text + "\n").encode("utf-8")
        if error:
            fd = os.open(os.path.join(self.folder, "error.log"),
                         os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            os.write(fd, line)
            os.close(fd)
            print(text)
        fd = os.open(os.path.join(self.folder, "output.log"),
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, line)
        os.close(fd)
        print(text)


# --- the run ---------------------------------------------------------------------

def run(settings, cacert=None):
    import requests  # Debian python3-requests

    log = RunLog()
    host = settings["host"]
    default_groups = settings["default_groups"]
    log("Парсим файл %s и создаём пользователей с дополнительной общей группой %s"
        % (settings["data_file"], default_groups), "[USERS]")
    log("Чтение файла " + settings["data_file"], "[CSV_parser]")
    rows = read_staff(settings["data_file"])
    log("Файл %s прочитан" % settings["data_file"], "[CSV_parser]")
    working, go_today = classify(rows, settings["departments"])
    creation = working if settings["create_all"] else go_today
    label = "всех" if settings["create_all"] else "выходящих на работу сегодня"
    log("Обрабатываем %s сотрудников" % label, "[USERS]")

    session = requests.Session()
    session.headers.clear()  # no Accept, Accept-Encoding or User-Agent of its own
    session.headers.update(base_headers(settings["token"]))
    # Per request, since REQUESTS_CA_BUNDLE in the environment beats session.verify.
    verify = cacert or True
    for method, url, _ in site_requests(host):
        answer = session.request(method, url, verify=verify)
        if not answer.ok:
            log("сайт Jira по адресу %s не подтвердил, что это Jira" % host, "[USERS]", True)
            session.close()
            return 1
        answer.json()
    errors = 0
    for group_text, row in creation:
        login = row.get("AD_UserID", "")
        reqs = employee_requests(host, group_text, default_groups, row)
        method, url, _ = reqs[0]
        answer = session.request(method, url, verify=verify)
        if answer.status_code == 404:
            pass
        elif answer.ok:
            log("Пользователь %s уже существует, пропускаем создание" % login, "[USERS]")
        else:
            log("request failed. Status code: %d" % answer.status_code, "[USERS]", True)
            errors += 1
            continue
        if answer.status_code == 404:
            method, url, body = reqs[1]
            log("Создаём пользователя %s" % login, "[USER]")
            log("Формирование POST запроc по адресу %s%s" % (host, USER_PATH), "[USER]")
            log("Отправка POST запроc по адресу %s%s" % (host, USER_PATH), "[USER]")
            answer = session.request(method, url, data=body, verify=verify)
            if not answer.ok:
                log("ошибка обработки POST запроса", "[USERS]", True)
                errors += 1
                continue
        for text in (group_text, default_groups):
            word = "группы" if "," in text else "группу"
            log("Добавляем пользователя %s в %s %s" % (login, word, text), "[GROUP]")
            for group in text.split(","):
                url = host + GROUP_PATH + "?groupname=" + encode_query(group)
                answer = session.request("POST", url, data=encode_body({"name": login}),
                                          verify=verify)
                try:
                    answer.json()
                except ValueError:
                    pass
                if not answer.ok:
                    log("ошибка добавления пользователя %s в группу %s" % (login, group),
                        "[USERS]", True)
                    errors += 1
                    break
                log("Пользователь %s успешно добавлен в группу %s" % (login, group), "[GROUP]")
    session.close()
    log("Все сотрудники (%s, %d) - обработаны" % (label, len(creation)), "[USERS]")
    log("Количество сотрудников c ошибками - %d" % errors, "[USERS]")
    return 0 if errors == 0 else 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-c", "--config-file", required=True)
    parser.add_argument("--cacert", help="trust this certificate for HTTPS")
    args = parser.parse_args()
    return run(load_settings(args.config_file), args.cacert)


if __name__ == "__main__":
    sys.exit(main())
