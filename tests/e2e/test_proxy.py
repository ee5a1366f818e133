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
            assert result.returncode in (0, 2)
            assert jira.state()["requests"] == []
            text = run_text(result, workdir)
            assert "certificate" in text
            assert "proxy http" not in text, "the site's certificate is not the proxy's fault"
    finally:
        proxy.__exit__(None, None, None)


def test_idle_tunnel_closed_while_jira_creates_the_account(run, workdir, proxy_kind):
    # The proxy closes a tunnel after one idle second (tinyproxy's Timeout,
    # squid's read_timeout); Jira takes longer than that over the create.
    # libcurl would send the create again on a new connection; staffsync
    # reports the step instead.
    proxy = started(proxy_kind, idle_timeout=1)
    try:
        with Sandbox(https=True, token=TOKEN, groups=GROUPS.split(",") + [DEFAULT_GROUP]) as jira:
            prepare(workdir, jira.url, 1)
            jira.add_faults([{"method": "POST", "path": "^/rest/api/2/user$", "delay": 3, "action": "pass",
                              "times": 1}])
            result = run("process-users", "-c", "staffsync.yaml", extra_env=proxy_env(proxy.url, jira))
            assert result.returncode in (0, 2)
            creates = [r for r in jira.requests() if r["method"] == "POST" and r["path"] == "/rest/api/2/user"]
            assert len(creates) == 1, "the create reached Jira once"
            text = run_text(result, workdir)
            assert ("the connection closed after the request was sent and before any answer; the request was not "
                    "sent again") in text, text
            assert "Количество сотрудников c ошибками - 1" in text
    finally:
        proxy.__exit__(None, None, None)
