#!/usr/bin/python3
"""Writes a staff file as the HR system exports it, for benchmarks.

Usage: gen_staff.py ROWS OUTPUT TODAY [--seed N]

TODAY (YYYY-MM-DD) is the day the file is meant to be processed on: a few
employees are hired on it and a few had their last day the day before. The
same arguments always give the same bytes. Next to OUTPUT the script writes
OUTPUT.departments, the office-to-group mapping in the command-line form
(guid=group;guid=group...), which maps all offices but the last four.
"""

import argparse
import datetime
import random
import uuid

HEADER = ["Фамилия", "Имя", "AD_UserID", "Email", "Офис_минус_1_GUID",
          "СтатусРабота", "ДатаПриёма", "ДатаУвольнения"]

SURNAMES = ["Иванов", "Петров", "Смирнов", "Кузнецов", "Попов", "Васильев",
            "Соколов", "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков",
            "Алексеев", "Лебедев", "Семёнов", "Егоров", "Павлов", "Козлов",
            "Степанов", "Николаев", "Орлов", "Андреев", "Макаров", "Никитин"]
NAMES = ["Иван", "Пётр", "Анна", "Мария", "Олег", "Елена", "Сергей", "Ольга",
         "Дмитрий", "Татьяна", "Алексей", "Наталья", "Михаил", "Юлия",
         "Андрей", "Ирина", "Николай", "Светлана", "Павел", "Екатерина"]
LATIN = {"Иван": "i", "Пётр": "p", "Анна": "a", "Мария": "m", "Олег": "o",
         "Елена": "e", "Сергей": "s", "Ольга": "o", "Дмитрий": "d",
         "Татьяна": "t", "Алексей": "a", "Наталья": "n", "Михаил": "m",
         "Юлия": "y", "Андрей": "a", "Ирина": "i", "Николай": "n",
         "Светлана": "s", "Павел": "p", "Екатерина": "e"}

OFFICES = 24
UNMAPPED = 4


def offices(rng):
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(OFFICES)]


def field(value):
    if any(c in value for c in ';"\n\r'):
        return '"' + value.replace('"', '""') + '"'
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int)
    parser.add_argument("output")
    parser.add_argument("today")
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    today = datetime.date.fromisoformat(args.today)
    yesterday = today - datetime.timedelta(days=1)
    guids = offices(rng)

    with open(args.output + ".departments", "w", encoding="utf-8") as f:
        f.write(";".join(f"{g}=jira-office-{i:02},confluence-office-{i:02}"
                         for i, g in enumerate(guids[:OFFICES - UNMAPPED])))

    with open(args.output, "w", encoding="utf-8", newline="") as out:
        out.write("\ufeff" + ";".join(HEADER) + "\r\n")
        lines = []
        for n in range(args.rows):
            surname = rng.choice(SURNAMES)
            name = rng.choice(NAMES)
            if name.endswith(("а", "я")):
                surname += "а"
            login = f"{LATIN[name]}.user{n:07}"
            email = f"{login}@bramblecove.example"
            office = rng.choice(guids)
            roll = rng.random()
            if roll < 0.01:
                email = "n/a"
            elif roll < 0.015:
                office = "\u00a0" + office + " "
            elif roll < 0.017:
                surname = f'{surname} "мл."'
            status_roll = rng.random()
            hired = today - datetime.timedelta(days=rng.randrange(1, 3650))
            dismissed = ""
            if status_roll < 0.70:
                status = "Работает"
                if rng.random() < 0.001:
                    hired = today
            elif status_roll < 0.99:
                status = "Не работает"
                if rng.random() < 0.001:
                    last = yesterday
                else:
                    span = (yesterday - hired).days
                    last = hired + datetime.timedelta(days=rng.randrange(span)) if span > 0 else hired
                dismissed = last.isoformat()
            else:
                status = "Декретный отпуск"
            lines.append(";".join(field(v) for v in (
                surname, name, login, email, office, status, hired.isoformat(), dismissed)))
            if len(lines) == 10000:
                out.write("\r\n".join(lines) + "\r\n")
                lines = []
        if lines:
            out.write("\r\n".join(lines) + "\r\n")


if __name__ == "__main__":
    main()
