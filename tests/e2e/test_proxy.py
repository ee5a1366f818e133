"""The daily run through a real forward proxy (Debian's squid and tinyproxy,
each from a scratch configuration on loopback): https goes through a CONNECT
tunnel, the site's certificate is still checked, the token reaches the site,
and a proxy that closes an idle tunnel while Jira is still working on a
create does not make staffsync send the create a second time.
"""
import pytest

from proxies import ProxyUnavailable, Squid, Tinyproxy
from sandbox import Sandbox, header
from test_jira_site import DEFAULT_GROUP, GROUPS, TOKEN, prepare, run_text

PROXIES = {"squid": Squid, "tinyproxy": Tinyproxy}


def started(kind, **options):
    try:
        return PROXIES[kind](**options).__enter__()
    except ProxyUnavailable as e:
        pytest.skip(str(e))


@pytest.fixture(params=list(PROXIES))
def proxy_kind(request):
    return request.param


def proxy_env(proxy_url, jira):
    return {"HTTPS_PROXY": proxy_url, "https_proxy": "", "HTTP_PROXY": proxy_url, "http_proxy": "",
            "NO_PROXY": "", "no_proxy": "", "SSL_CERT_FILE": jira.cert_path or ""}


def proxy_log(proxy):
    return "".join(p.read_text(errors="replace") for p in proxy.dir.glob("*.log"))


def test_daily_run_through_a_tunnel(run, workdir, proxy_kind):
    proxy = started(proxy_kind)
    try:
        with Sandbox(https=True, token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira:
            prepare(workdir, jira.url, 3)
            result = run("process-users", "-c", "staffsync.yaml", extra_env=proxy_env(proxy.url, jira))
            assert result.returncode == 0, result
            state = jira.state()
            assert sorted(state["groups"][DEFAULT_GROUP]) == ["user0", "user1", "user2"], run_text(result, workdir)
            assert all(header(r, "Authorization") == f"Bearer {TOKEN}" for r in state["requests"])
            assert all(r["tls"] for r in state["requests"])
            assert state["connections"] == 1, "one tunnel serves the run"
            assert "Ошибка" not in run_text(result, workdir)
        assert "CONNECT" in proxy_log(proxy), proxy_log(proxy)
    finally:
        proxy.__exit__(None, None, None)


def test_untrusted_site_behind_the_proxy_is_refused(run, workdir, proxy_kind):
    proxy = started(proxy_kind)
    try:
        with Sandbox(https=True, token=TOKEN, groups=[DEFAULT_GROUP]) as jira:
            prepare(workdir, jira.url, 1)
            env = proxy_env(proxy.url, jira)
            env["SSL_CERT_FILE"] = ""
            result = run("process-users", "-c", "staffsync.yaml", extra_env=env)
            assert result.returncode == 1, "the site check fails: refused before any change"
            assert jira.state()["requests"] == []
            text = run_text(result, workdir)
            assert "certificate" in text
            assert "proxy http" not in text, "the site's certificate is not the proxy's fault"
    finally:
        proxy.__exit__(None, None, None)


def writes_of(jira):
    return [(r["method"], r["target"], r["body"]) for r in jira.requests() if r["method"] in ("POST", "PUT")]


def output_log(workdir):
    return "".join(p.read_text(encoding="utf-8") for p in workdir.glob("logs/*/*/output.log"))


def resends(workdir):
    """How many writes the run sent once more after reading Jira back."""
    text = output_log(workdir)
    return text.count("отправляем его ещё раз") + text.count("отправляем запрос ещё раз")


IDLE_CASES = {
    # Jira has created the account by the time the tunnel closes; its answer
    # is held back: reading Jira back confirms the create.
    "created, answer held back": ({"apply_first": True, "delay": 3, "action": "pass"}, 1, "создан: ответ Jira"),
    # Jira is still working when the tunnel closes: reading Jira back finds
    # nothing, the create is sent once more, and the late first one finds the
    # name taken.
    "still working when the tunnel closes": ({"delay": 3, "action": "pass"}, 2, "отправляем его ещё раз"),
}


@pytest.mark.parametrize("case", list(IDLE_CASES))
def test_idle_tunnel_closed_while_jira_creates_the_account(run, workdir, proxy_kind, case):
    # The proxy closes a tunnel after one idle second (tinyproxy's Timeout,
    # squid's read_timeout); Jira takes longer than that over the create.
    # libcurl would send the create again on a new connection on its own;
    # staffsync reads Jira back first.
    rule, creates, line = IDLE_CASES[case]
    proxy = started(proxy_kind, idle_timeout=1)
    try:
        with Sandbox(https=True, token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira:
            prepare(workdir, jira.url, 1)
            jira.add_faults([dict(rule, method="POST", path="^/rest/api/2/user$", times=1)])
            result = run("process-users", "-c", "staffsync.yaml", extra_env=proxy_env(proxy.url, jira))
            assert result.returncode == 0
            text = run_text(result, workdir)
            sent = [w for w in writes_of(jira) if w[1] == "/rest/api/2/user"]
            assert len(sent) == creates, sent
            assert resends(workdir) == creates - 1
            assert line in text, text
            state = jira.state()
            assert list(state["users"]) == ["user0"]
            assert sorted(g for g, members in state["groups"].items() if "user0" in members) == sorted(
                GROUPS.split(",") + [DEFAULT_GROUP])
            assert "Количество сотрудников c ошибками - 0" in text, text
    finally:
        proxy.__exit__(None, None, None)


def test_daily_run_through_tinyproxy_as_a_plain_http_proxy(run, workdir):
    # tinyproxy forwards plain http itself and closes connections as it
    # goes: whatever that costs, every account ends as the staff file asks,
    # and a write reaches Jira twice only when reading Jira back showed the
    # first not carried out.
    proxy = started("tinyproxy")
    try:
        with Sandbox(token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira:
            prepare(workdir, jira.url, 12)
            env = proxy_env(proxy.url, jira)
            result = run("process-users", "-c", "staffsync.yaml", extra_env=env)
            assert result.returncode == 0
            text = run_text(result, workdir)
            state = jira.state()
            assert sorted(state["users"]) == sorted(f"user{i}" for i in range(12))
            for group in GROUPS.split(",") + [DEFAULT_GROUP]:
                assert sorted(state["groups"][group]) == sorted(f"user{i}" for i in range(12)), group
            writes = writes_of(jira)
            assert len(writes) - len(set(writes)) <= resends(workdir), writes
            assert "Количество сотрудников c ошибками - 0" in text, text
        assert "GET http://127.0.0.1" in proxy_log(proxy) or "127.0.0.1" in proxy_log(proxy)
    finally:
        proxy.__exit__(None, None, None)


RELAY_CASES = {
    # (relay rules, the log line that tells, writes that reach Jira)
    "a create read and dropped": (
        [{"method": "POST", "path": "/rest/api/2/user", "mode": "drop"}], "отправляем его ещё раз"),
    "a create carried out, its answer lost": (
        [{"method": "POST", "path": "/rest/api/2/user", "mode": "lose"}], "создан: ответ Jira на POST"),
    "a group add read and dropped": (
        [{"method": "POST", "path": "/rest/api/2/group/user", "mode": "drop"}], "отправляем запрос ещё раз"),
    "a group add carried out, its answer lost": (
        [{"method": "POST", "path": "/rest/api/2/group/user", "mode": "lose"}], "добавлен в группу"),
    "a deactivation carried out, its answer lost": (
        [{"method": "PUT", "path": "/rest/api/2/user", "mode": "lose"}], "деактивирован: ответ Jira на PUT"),
    "a deactivation read and dropped": (
        [{"method": "PUT", "path": "/rest/api/2/user", "mode": "drop"}], "отправляем его ещё раз"),
}


@pytest.mark.parametrize("case", list(RELAY_CASES))
def test_a_listener_that_closes_after_reading_a_write(run, workdir, case):
    from proxies import LossyRelay
    import test_process_users as pu
    rules, line = RELAY_CASES[case]
    with Sandbox(token=pu.TOKEN, groups=pu.GROUPS) as jira:
        jira.seed_user(pu.SOKOLOV.login, pu.SOKOLOV.mail, pu.SOKOLOV.full_name)
        with LossyRelay(f"127.0.0.1:{jira.port}", rules) as relay:
            pu.write_staff(workdir / "staff.csv", [pu.ORLOVA, pu.SOKOLOV])
            pu.write_config(workdir / "staffsync.yaml", relay.url)
            result = run("process-users", "-c", "staffsync.yaml")
            received = list(relay.received)
        assert result.returncode == 0
        text = run_text(result, workdir)
        assert line in text, text
        assert "Количество сотрудников c ошибками - 0" in text, text
        # The directory as the staff file asks.
        assert pu.directory(jira) == {
            pu.ORLOVA.login: (True, sorted(pu.DEPARTMENTS[pu.ORLOVA.office].split(",") + [pu.DEFAULT_GROUPS])),
            pu.SOKOLOV.login: (False, []),
        }
        # Jira saw every write once; the relay saw a dropped one twice, the
        # second time after reading Jira back showed it not carried out.
        writes = writes_of(jira)
        assert len(writes) == len(set(writes)), writes
        sent = [r for r in received if r[0] in ("POST", "PUT")]
        assert len(sent) == len(writes) + (1 if rules[0]["mode"] == "drop" else 0), sent
        assert resends(workdir) == (1 if rules[0]["mode"] == "drop" else 0)
