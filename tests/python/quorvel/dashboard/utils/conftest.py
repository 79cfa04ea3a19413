"""A real tracking store and a headless Chromium that reaches no host, for
reading exported report pages as a reader without a network does."""
import importlib
import os
import shutil
import tempfile

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HOLDERS = ["mlflow.store.tracking", "mlflow.store.model_registry", "mlflow.store.tracking.file_store",
           "mlflow.store.model_registry.file_store", "mlflow.tracking._tracking_service.utils"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store per test module, also the working
    directory; the tracking library's process-wide settings are restored
    afterwards."""
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")
    import mlflow
    import mlflow.tracking.fluent as fluent

    holders = [importlib.import_module(h) for h in HOLDERS]
    saved = [h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for h in holders]
    uri = mlflow.get_tracking_uri()
    root = tmp_path_factory.mktemp("report")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "user"))
        mp.setenv("MLFLOW_HOME", str(root / "store"))
        mp.chdir(root)
        yield root
    for h, value in zip(holders, saved):
        h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
    mlflow.set_tracking_uri(uri)
    fluent._active_experiment_id = None


@pytest.fixture(scope="module")
def offline_browser():
    """Debian's headless Chromium through its chromedriver, with every host
    name unresolvable: a page gets nothing from the network, whatever the
    machine reaches."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("needs Debian's chromium and chromedriver")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="quorvel-report-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,900",
                 "--host-resolver-rules=MAP * ~NOTFOUND", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
