"""The Jira sandbox's own contract, which the other black-box tests, the demo
and the benchmarks rely on: site answers as Jira Data Center gives them, the
switches, fault rules, reset and counters."""
import json
import time
import urllib.error
import urllib.request

from sandbox import Sandbox, header


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect())


def call(jira, method, target, body=None, token="t"):
    """(status, Content-Type, body text, headers) of one site request."""
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    req = urllib.request.Request(jira.url + target, data=data, method=method, headers=headers)
    try:
        with OPENER.open(req, timeout=10) as resp:
            return resp.status, resp.headers.get("Content-Type"), resp.read().decode(), resp.headers
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode(), e.headers


def user(name, mail=None, full="Петров Антон", **more):
    return dict({"name": name, "emailAddress": f"{name}@example.test" if mail is None else mail,
                 "displayName": full, "notification": "true"}, **more)


NO_PARAMETER = {"errorMessages": ["Either the 'username' or the 'key' query parameters need to be provided"],
                "errors": {}}


def test_site_answers():
    with Sandbox(token="t", groups=["G", "h"], users=[{"name": "Seeded", "groups": ["g"]}],
                 user_tokens=["plain"]) as jira:
        long_name = "x" * 256
        # (label, method, target, body, token, status, exact JSON answer or None)
        cases = [
            ("lookup by username, any case", "GET", "/rest/api/2/user?username=SEEDED", None, "t", 200, None),
            ("lookup by key", "GET", "/rest/api/2/user?key=seeded", None, "t", 200, None),
            ("lookup by accountId is not Jira Data Center's", "GET", "/rest/api/2/user?accountId=seeded",
             None, "t", 404, NO_PARAMETER),
            ("lookup without a name", "GET", "/rest/api/2/user?username=", None, "t", 404, NO_PARAMETER),
            ("unknown user", "GET", "/rest/api/2/user?username=X", None, "t", 404,
             {"errorMessages": ["The user named 'X' does not exist"], "errors": {}}),
            ("create", "POST", "/rest/api/2/user", user("N.Petrov"), "t", 201, None),
            ("create, name in use in another case", "POST", "/rest/api/2/user", user("n.petrov"), "t", 400,
             {"errorMessages": [], "errors": {"username": "A user with that username already exists."}}),
            ("create without e-mail or display name", "POST", "/rest/api/2/user",
             {"name": "m"}, "t", 400,
             {"errorMessages": [], "errors": {"fullname": "You must specify a full name.",
                                               "email": "You must specify a valid email address."}}),
            ("create, malformed e-mail", "POST", "/rest/api/2/user", user("m", mail="n/a"), "t", 400,
             {"errorMessages": [], "errors": {"email": "You must specify a valid email address."}}),
            ("create, name with <>&", "POST", "/rest/api/2/user", user("a<b", mail="a@b.test"), "t", 400,
             {"errorMessages": [], "errors": {"username": "The username must not contain '<', '>' or '&'."}}),
            ("create, name of 256 characters", "POST", "/rest/api/2/user", user(long_name, mail="a@b.test"),
             "t", 400, {"errorMessages": [],
                        "errors": {"username": "The username must not exceed 255 characters in length."}}),
            ("create, no administrator", "POST", "/rest/api/2/user", user("q"), "plain", 403, None),
            ("update, invalid e-mail", "PUT", "/rest/api/2/user?username=n.petrov",
             {"emailAddress": "nobody"}, "t", 400,
             {"errorMessages": [], "errors": {"email": "You must specify a valid email address."}}),
            ("update, no administrator", "PUT", "/rest/api/2/user?username=n.petrov", {"active": False},
             "plain", 403, None),
            ("deactivate", "PUT", "/rest/api/2/user?username=N.PETROV", {"active": False}, "t", 200, None),
            ("update unknown", "PUT", "/rest/api/2/user?username=x", {"active": False}, "t", 404, None),
            ("add to group, any case", "POST", "/rest/api/2/group/user?groupname=g", {"name": "N.Petrov"},
             "t", 201, None),
            ("already a member", "POST", "/rest/api/2/group/user?groupname=G", {"name": "n.petrov"},
             "t", 400, None),
            ("empty group name", "POST", "/rest/api/2/group/user?groupname=", {"name": "n.petrov"},
             "t", 400, None),
            ("unknown group", "POST", "/rest/api/2/group/user?groupname=nope", {"name": "n.petrov"},
             "t", 404, None),
            ("unknown user to group", "POST", "/rest/api/2/group/user?groupname=h", {"name": "ghost"},
             "t", 404, None),
            ("group change, no administrator", "POST", "/rest/api/2/group/user?groupname=h",
             {"name": "n.petrov"}, "plain", 403, None),
            ("lookup with a user's token", "GET", "/rest/api/2/user?username=seeded", None, "plain", 200, None),
            ("no token", "GET", "/rest/api/2/user?username=seeded", None, None, 401,
             {"errorMessages": ["You are not authenticated. Authentication required to perform this operation."],
              "errors": {}}),
            ("unknown path", "GET", "/rest/api/2/nothing", None, "t", 404, None),
        ]
        for label, method, target, body, token, status, answer in cases:
            got, content_type, text, _ = call(jira, method, target, body, token)
            assert got == status, (label, got, text)
            if label != "unknown path":
                assert content_type == "application/json;charset=UTF-8", label
                reply = json.loads(text)
                if answer is not None:
                    assert reply == answer, label
                if status >= 400:
                    assert reply["errorMessages"] or reply["errors"], label
        # A wrong token meets the login layer's HTML page, not a JSON answer.
        status, content_type, page, headers = call(jira, "GET", "/rest/api/2/user?username=seeded", token="bad")
        assert (status, content_type) == (401, "text/html;charset=UTF-8")
        assert "<title>Unauthorized (401)</title>" in page
        assert headers["X-Seraph-LoginReason"] == "AUTHENTICATED_FAILED"

        status, _, text, _ = call(jira, "GET", "/rest/api/2/user?username=n.petrov&expand=groups")
        got = json.loads(text)
        assert (got["name"], got["key"], got["active"]) == ("n.petrov", "n.petrov", False)
        assert got["groups"] == {"size": 1, "items": [
            {"name": "g", "self": f"{jira.url}/rest/api/2/group?groupname=g"}]}
        assert json.loads(call(jira, "GET", "/rest/api/2/user?username=seeded")[2])["groups"] == {
            "size": 1, "items": []}, "groups are listed only when expanded"

        state = jira.state()
        assert sorted(state["users"]) == ["n.petrov", "seeded"]
        assert state["users"]["n.petrov"] == {"name": "n.petrov", "emailAddress": "N.Petrov@example.test",
                                              "displayName": "Петров Антон", "active": False}
        assert state["groups"] == {"g": ["seeded", "n.petrov"], "h": []}
        assert state["notified"] == ["n.petrov"]
        assert len(state["requests"]) == len(cases) + 3
        assert header(state["requests"][0], "authorization") == "Bearer t"


def test_notification_is_a_string_boolean():
    with Sandbox() as jira:
        for name, value in (("a", "true"), ("b", "TRUE"), ("c", "false"), ("d", "yes"), ("e", True)):
            assert call(jira, "POST", "/rest/api/2/user", user(name, notification=value))[0] == 201, name
        assert jira.state()["notified"] == ["a", "b", "e"]


def test_switches():
    with Sandbox(token="t", groups=["g"], options=["--jira-before-8-3"]) as jira:
        jira.seed_user("a", "a@example.test", "A")
        # Jira before 8.3: 200, and the account stays active.
        status, _, text, _ = call(jira, "PUT", "/rest/api/2/user?username=a", {"active": False})
        assert (status, json.loads(text)["active"]) == (200, True)
        assert jira.state()["switches"]["jira_before_8_3"] is True

        jira.set_switches(jira_before_8_3=False, read_only=True)
        assert call(jira, "PUT", "/rest/api/2/user?username=a", {"active": False})[0] == 400
        refused = [call(jira, "POST", "/rest/api/2/user", user("b")),
                   call(jira, "POST", "/rest/api/2/group/user?groupname=g", {"name": "a"})]
        for status, _, text, _ in refused:
            assert status == 400 and json.loads(text)["errorMessages"], text
        assert jira.state()["users"]["a"]["active"] is True
        assert jira.state()["groups"] == {"g": []}

        jira.set_switches(read_only=False, login_redirect=True)
        status, _, _, headers = call(jira, "POST", "/rest/api/2/user", user("b"))
        assert status == 302
        assert headers["Location"] == (f"{jira.url}/login.jsp?permissionViolation=true"
                                       "&os_destination=%2Frest%2Fapi%2F2%2Fuser")
        login = call(jira, "GET", "/login.jsp", token=None)
        assert login[0] == 200 and login[1] == "text/html;charset=UTF-8"
        assert "b" not in jira.state()["users"]

        # A bucket of two that gains one request a second.
        jira.set_switches(login_redirect=False, rate_limit={"max": 2, "every": 1})
        answers = [call(jira, "GET", "/rest/api/2/user?username=a") for _ in range(3)]
        assert [a[0] for a in answers] == [200, 200, 429]
        assert answers[0][3]["X-RateLimit-Limit"] == "2"
        assert answers[1][3]["X-RateLimit-Remaining"] == "0"
        assert answers[2][3]["Retry-After"] == "1"
        time.sleep(1.1)
        assert call(jira, "GET", "/rest/api/2/user?username=a")[0] == 200

        # A distant site: the answer comes no sooner than the delay.
        jira.set_switches(rate_limit=None, delay_ms=300)
        started = time.monotonic()
        assert call(jira, "GET", "/rest/api/2/user?username=a")[0] == 200
        assert time.monotonic() - started >= 0.3

        # reset brings back the command line's switches.
        jira.reset()
        assert jira.state()["switches"] == {"rate_limit": None, "jira_before_8_3": True,
                                            "read_only": False, "login_redirect": False,
                                            "version": "9.12.2", "context_path": "", "foreign_record": None,
                                            "seats": None, "delay_ms": 0}


def test_site_identity_context_path_and_a_cache_that_ignores_the_query():
    with Sandbox(token="t", user_tokens=["u"], options=["--version", "8.20.1", "--context-path", "/jira"]) as jira:
        jira.seed_user("a", "a@example.test", "A")
        jira.seed_user("someone.else", "s@example.test", "S", active=False)
        jira.add_token("svc", admin=True, name="svc-staffsync")

        # Outside the context path: a reverse proxy's own page, not Jira's JSON.
        status, kind, text, _ = call(jira, "GET", "/rest/api/2/serverInfo")
        assert (status, kind) == (404, "text/html") and "<center>nginx</center>" in text

        status, kind, text, _ = call(jira, "GET", "/jira/rest/api/2/serverInfo", token=None)
        info = json.loads(text)
        assert (status, kind) == (200, "application/json;charset=UTF-8"), "open to anonymous callers"
        assert (info["version"], info["versionNumbers"], info["deploymentType"], info["baseUrl"]) == (
            "8.20.1", [8, 20, 1], "DataCenter", jira.url + "/jira")
        assert call(jira, "GET", "/jira/rest/api/2/serverInfo", token="bad")[0] == 401

        myself = {token: call(jira, "GET", "/jira/rest/api/2/myself", token=token) for token in ("t", "u", "svc")}
        assert {t: json.loads(a[2])["name"] for t, a in myself.items()} == {
            "t": "admin", "u": "jira-user", "svc": "svc-staffsync"}
        assert call(jira, "GET", "/jira/rest/api/2/myself", token=None)[0] == 401
        assert call(jira, "GET", "/jira/rest/api/2/myself", token="bad")[1] == "text/html;charset=UTF-8"
        a = json.loads(call(jira, "GET", "/jira/rest/api/2/user?username=a")[2])
        assert a["self"] == jira.url + "/jira/rest/api/2/user?username=a"

        jira.set_switches(version="10.3.1", context_path="", foreign_record="someone.else")
        assert json.loads(call(jira, "GET", "/rest/api/2/serverInfo")[2])["versionNumbers"] == [10, 3, 1]
        for method, body in (("GET", None), ("PUT", {"active": False})):
            status, _, text, _ = call(jira, method, "/rest/api/2/user?username=a&expand=groups", body)
            assert (status, json.loads(text)["name"]) == (200, "someone.else"), method
        assert jira.state()["users"]["a"]["active"] is True, "the PUT never reached Jira"
        status, _, text, _ = call(jira, "GET", "/rest/api/2/user?username=ghost")
        assert json.loads(text)["name"] == "someone.else"

        for bad in ({"version": "ten"}, {"context_path": "jira/"}, {"foreign_record": 5}):
            try:
                jira.set_switches(**bad)
                raise AssertionError(f"accepted {bad}")
            except urllib.error.HTTPError as e:
                assert e.code == 400, bad


def test_a_huge_answer_is_streamed_with_its_length():
    with Sandbox() as jira:
        jira.add_faults([{"path": "^/big$", "action": "huge", "size": 3 * 65536 + 5, "content_type": "text/plain"}])
        status, kind, text, headers = call(jira, "GET", "/big")
        assert (status, kind, len(text), headers["Content-Length"]) == (200, "text/plain", 3 * 65536 + 5,
                                                                         str(3 * 65536 + 5))


def test_a_token_registered_later_has_no_administrator_rights():
    with Sandbox(token="t", groups=["g"]) as jira:
        assert call(jira, "POST", "/rest/api/2/user", user("a"), token="later")[0] == 401
        jira.add_token("later")
        assert call(jira, "POST", "/rest/api/2/user", user("a"), token="later")[0] == 403
        jira.add_token("boss", admin=True)
        assert call(jira, "POST", "/rest/api/2/user", user("a"), token="boss")[0] == 201


def test_faults_reset_and_counters():
    with Sandbox(groups=["g"]) as jira:
        jira.seed_user("a", groups=["g"])
        jira.add_faults([{"method": "GET", "path": "^/rest/api/2/user$", "times": 1, "status": 503,
                          "content_type": "text/html", "body": "<b>down</b>"}])
        assert call(jira, "GET", "/rest/api/2/user?username=a")[:3] == (503, "text/html", "<b>down</b>")
        assert call(jira, "GET", "/rest/api/2/user?username=a")[0] == 200, "times: 1 is used up"
        state = jira.state()
        assert state["groups"] == {"g": ["a"]}
        # urllib opens one connection per request; control calls are not counted.
        assert state["connections"] == 2
        assert state["raw_connections"] > 2
        jira.reset()
        state = jira.state()
        assert (state["users"], state["groups"], state["requests"], state["connections"]) == (
            {}, {"g": []}, [], 0)


def test_fault_rules_that_carry_the_request_out_first_and_front_end_pages():
    import http.client
    with Sandbox(groups=["g"]) as jira:
        jira.seed_user("a")
        jira.add_faults([
            # Applied, answer lost: the create is carried out, the connection closed.
            {"method": "POST", "path": "^/rest/api/2/user$", "apply_first": True, "action": "close", "times": 1},
            # Applied, answer late: the group add is carried out, its answer follows the delay.
            {"method": "POST", "path": "^/rest/api/2/group/user$", "apply_first": True, "delay": 0.5,
             "action": "pass", "times": 1},
            # A single sign-on or maintenance page answering a write with 200; nothing is done.
            {"method": "PUT", "path": "^/rest/api/2/user$", "page": "login", "times": 1},
            {"method": "PUT", "path": "^/rest/api/2/user$", "page": "maintenance", "times": 1},
        ])
        host, port = jira.url.split("//")[1].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        conn.request("POST", "/rest/api/2/user", json.dumps(user("b")), {"Content-Type": "application/json"})
        try:
            conn.getresponse()
            answered = True
        except (http.client.RemoteDisconnected, ConnectionError):
            answered = False
        conn.close()
        assert not answered, "the answer is lost"
        assert "b" in jira.state()["users"], "the create was carried out"

        started = time.monotonic()
        status, _, text, _ = call(jira, "POST", "/rest/api/2/group/user?groupname=g", {"name": "a"})
        assert status == 201 and json.loads(text)["name"] == "g"
        assert time.monotonic() - started >= 0.5

        for title in ("Log in - Jira", "Jira is down for maintenance"):
            status, content_type, page, _ = call(jira, "PUT", "/rest/api/2/user?username=a", {"active": False})
            assert (status, content_type) == (200, "text/html;charset=UTF-8")
            assert f"<title>{title}</title>" in page
        state = jira.state()
        assert state["groups"]["g"] == ["a"]
        assert state["users"]["a"]["active"] is True, "a page in front of Jira changes nothing"


def test_exit_with_stdin():
    import subprocess
    from sandbox import PYTHON, SANDBOX
    proc = subprocess.Popen([PYTHON, "-u", str(SANDBOX), "--port", "0", "--exit-with-stdin"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("LISTENING ")
        assert proc.poll() is None
        proc.stdin.close()  # as when the process that started it dies
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdout.close()


def test_directory_reads_follow_the_version():
    """What each Jira version serves of the directory read: the cursor listing
    from 10.3, the search's reach, ending sessions from 9.11."""
    with Sandbox(token="t", user_tokens=["plain"]) as jira:
        for i in range(150):
            jira.seed_user(f"u{i:03}", emailAddress=f"u{i:03}@x.test", displayName="U", active=i % 3 != 0)
        search = "/rest/api/2/user/search?username=u&includeInactive=true&maxResults=1000"
        # (version, /user/list status, users the search reaches, session status)
        cases = [("9.4.0", 404, 150, 404), ("9.11.0", 404, 150, 204), ("10.1.0", 404, 100, 204),
                 ("10.3.0", 200, 100, 204)]
        for version, listing, reach, session in cases:
            jira.set_switches(version=version)
            status, kind, body, _ = call(jira, "GET", "/rest/api/2/user/list?maxResults=100")
            assert status == listing, version
            if status == 404:
                assert kind.startswith("text/html"), "an unknown REST resource"
            status, _, body, _ = call(jira, "GET", search)
            assert (status, len(json.loads(body))) == (200, reach), version
            status, _, _, _ = call(jira, "DELETE", "/rest/api/2/user/session/u001")
            assert status == session, version
        assert jira.state()["sessions_ended"] == ["u001"] * 3

        # The cursor pages every user once, inactive ones included.
        names, cursor = [], ""
        while True:
            status, _, body, _ = call(jira, "GET", f"/rest/api/2/user/list?maxResults=40&cursor={cursor}")
            page = json.loads(body)
            names += [u["name"] for u in page["values"]]
            if page["isLast"]:
                break
            cursor = page["nextCursor"]
        assert sorted(names) == sorted(set(names)) and len(names) == 150

        # Group members: pages of at most 50, inactive members on request.
        jira.add_groups("g")
        for i in range(60):
            jira.seed_user(f"u{i:03}", emailAddress="m@x.test", displayName="U", active=i % 3 != 0, groups=["g"])
        status, _, body, _ = call(jira, "GET", "/rest/api/2/group/member?groupname=G&maxResults=500")
        page = json.loads(body)
        assert (page["total"], len(page["values"]), page["isLast"]) == (40, 40, True), "active only by default"
        status, _, body, _ = call(jira, "GET", "/rest/api/2/group/member?groupname=g&includeInactiveUsers=true"
                                               "&maxResults=500")
        page = json.loads(body)
        assert (page["total"], len(page["values"]), page["isLast"]) == (60, 50, False)
        assert call(jira, "GET", "/rest/api/2/group/member?groupname=nope")[0] == 404


def test_licence_seats_and_the_limit():
    """Inactive users use no seat; at the limit a create still makes the user,
    without the application."""
    with Sandbox(token="t", user_tokens=["plain"], options=["--seats", "3"]) as jira:
        jira.seed_user("a")
        jira.seed_user("b")
        jira.seed_user("off", active=False)

        def software():
            status, _, body, _ = call(jira, "GET", "/rest/api/2/applicationrole")
            assert status == 200
            role = next(r for r in json.loads(body) if r["key"] == "jira-software")
            return role["numberOfSeats"], role["userCount"], role["remainingSeats"], role["hasUnlimitedSeats"]

        assert software() == (3, 2, 1, False)
        for name in ("c", "d"):
            assert call(jira, "POST", "/rest/api/2/user", user(name, applicationKeys=["jira-software"]))[0] == 201
        assert software() == (3, 3, 0, False), "the user past the limit has no seat"
        assert "d" in jira.state()["users"] and jira.state()["unlicensed"] == ["d"]
        assert call(jira, "GET", "/rest/api/2/applicationrole", token="plain")[0] == 403
        jira.set_switches(seats=None)
        assert software() == (-1, 3, -1, True)
