import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

# No test writes into the user's own tracking store: a test that names no
# store of its own gets this session's temporary one.
if "MLFLOW_HOME" not in os.environ:
    os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="quorvel-tests-store-")
    import atexit

    atexit.register(shutil.rmtree, os.environ["MLFLOW_HOME"], ignore_errors=True)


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


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@pytest.fixture(scope="session")
def browser():
    """Debian's headless Chromium through its chromedriver."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("needs Debian's chromium and chromedriver")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="vistrel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1000,800",
                 f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_script_timeout(20)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="session")
def wait_for():
    """Polls a script in the browser until it returns a truthy value."""

    def wait(driver, script, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            value = driver.execute_script(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    return wait


def pytest_sessionfinish(session, exitstatus):
    """Stops the Spark session a test started (the data loader's or a
    test's own) while the run's streams are open. The Java gateway itself
    lives on to the interpreter's exit, where py4j logs the closing of each
    of its connections: those records stay with py4j's own (null) handler
    rather than reach handlers whose streams the run has closed by then."""
    if "pyspark.sql" in sys.modules:
        spark = sys.modules["pyspark.sql"].SparkSession.getActiveSession()
        if spark is not None:
            spark.stop()
    if "py4j" in sys.modules:
        import logging

        logging.getLogger("py4j").propagate = False
