import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter with this session's import path;
    returns the completed process (stdout and stderr as text)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )


@pytest.fixture
def fresh_python():
    """Runs code in a fresh interpreter, asserts that it succeeded, and
    returns what it printed."""

    def run(code, env=None):
        proc = run_python(code, env)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


@pytest.fixture
def python_process():
    """Runs code in a fresh interpreter and returns the completed process."""
    return run_python
