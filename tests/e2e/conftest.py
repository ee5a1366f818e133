"""Shared fixtures for the black-box tests: the binary under test and a runner.

Each test gets a fresh working folder (`workdir`), so run logs never mix.
"""
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("STAFFSYNC_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))


def _find_binary():
    env = os.environ.get("STAFFSYNC_BIN")
    if env:
        return pathlib.Path(env)
    return SOURCE_DIR / "build" / "staffsync"


@pytest.fixture(scope="session")
def staffsync_bin():
    path = _find_binary()
    if not path.exists():
        pytest.fail(f"binary not found: {path} (build first, or set STAFFSYNC_BIN)")
    return path


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def run(staffsync_bin, workdir):
    """run(*args, cwd=workdir, env=None, timeout=60) -> CompletedProcess (bytes)."""
    def _run(*args, cwd=None, env=None, timeout=60, extra_env=None):
        full_env = dict(os.environ) if env is None else dict(env)
        full_env.setdefault("LANG", "C.UTF-8")
        # Keep the help width fixed unless a test sets it.
        full_env.setdefault("COLUMNS", "80")
        if extra_env:
            full_env.update(extra_env)
        return subprocess.run([str(staffsync_bin), *map(str, args)], cwd=cwd or workdir,
                              env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
    return _run
