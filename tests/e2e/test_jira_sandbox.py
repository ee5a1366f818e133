"""The Jira sandbox's own contract, which the other black-box tests, the demo
and the benchmarks rely on: site answers, fault rules, reset and counters."""
import json
import urllib.error
import urllib.request

from sandbox import Sandbox, header

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(jira, method, target, body=None, token="t"):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(jira.url + target, data=data, method=method,
                                 headers={"Authorization": f"Bearer {token}",
                                          "Content-Type": "application/json"})
    try:
        with OPENER.open(req, timeout=10) as resp:
            return resp.status, resp.headers.get("Content-Type"), resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def test_site_answers():
    with Sandbox(token="t", groups=["g"], users=[{"name": "seeded"}]) as jira:
        cases = [
            ("lookup", "GET", "/rest/api/2/user?accountId=seeded", None, "t", 200),
            ("unknown user", "GET", "/rest/api/2/user?accountId=x", None, "t", 404),
            ("create", "POST", "/rest/api/2/user", {"name": "n", "active": True}, "t", 201),
            ("create twice", "POST", "/rest/api/2/user", {"name": "n"}, "t", 400),
            ("deactivate", "PUT", "/rest/api/2/user?username=n", {"active": False}, "t", 200),
            ("update unknown", "PUT", "/rest/api/2/user?username=x", {"active": False}, "t", 404),
            ("add to group", "POST", "/rest/api/2/group/user?groupname=g", {"name": "n"}, "t", 201),
            ("unknown group", "POST", "/rest/api/2/group/user?groupname=h", {"name": "n"}, "t", 404),
            ("wrong token", "GET", "/rest/api/2/user?accountId=seeded", None, "bad", 401),
            ("unknown path", "GET", "/rest/api/2/nothing", None, "t", 404),
        ]
        for label, method, target, body, token, status in cases:
            got, content_type, text = call(jira, method, target, body, token)
            assert got == status, (label, got, text)
            if label != "unknown path":
                assert content_type == "application/json;charset=UTF-8", label
        assert call(jira, "POST", "/rest/api/2/user", {"name": "n"})[2] == (
            '{"errorMessages": [], "errors": {"username": "A user with that username already exists."}}')
        state = jira.state()
        assert state["users"]["n"]["active"] is False
        assert state["groups"] == {"g": ["n"]}
        assert len(state["requests"]) == 11
        assert header(state["requests"][0], "authorization") == "Bearer t"


def test_faults_reset_and_counters():
    with Sandbox(groups=["g"]) as jira:
        jira.seed_user("a", groups=["g"])
        jira.add_faults([{"method": "GET", "path": "^/rest/api/2/user$", "times": 1, "status": 503,
                          "content_type": "text/html", "body": "<b>down</b>"}])
        assert call(jira, "GET", "/rest/api/2/user?accountId=a")[:3] == (503, "text/html", "<b>down</b>")
        assert call(jira, "GET", "/rest/api/2/user?accountId=a")[0] == 200, "times: 1 is used up"
        state = jira.state()
        assert state["groups"] == {"g": ["a"]}
        # urllib opens one connection per request; control calls are not counted.
        assert state["connections"] == 2
        assert state["raw_connections"] > 2
        jira.reset()
        state = jira.state()
        assert (state["users"], state["groups"], state["requests"], state["connections"]) == (
            {}, {"g": []}, [], 0)
