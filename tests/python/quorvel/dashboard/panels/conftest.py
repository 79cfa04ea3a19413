"""Fixtures of the panel tests on a real workspace: a screen of 1000 x 800
that the page has reported (no chart server is asked), the style sheet and
displays of the panel base recorded, and drawn charts recorded instead of
rendered."""
import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def still_screen(monkeypatch):
    """The panel base's screen is 1000 x 800 without the probe; its style
    sheet and displays show nothing. Test files whose panels draw through
    their own module take it with `pytest.mark.usefixtures`."""
    from quorvel.dashboard.panels import base

    monkeypatch.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
    monkeypatch.setattr(base, "apply_css", lambda: None)
    monkeypatch.setattr(base, "display", lambda obj: None)


@pytest.fixture
def quiet_panels(still_screen, monkeypatch):
    """The panel base stands still (`still_screen`); the chart documents
    handed to vistrel_plot are returned in a list."""
    import vistrel

    drawn = []
    monkeypatch.setattr(vistrel, "vistrel_plot", lambda options, **kw: drawn.append(options))
    return drawn


def split_set(name, features=("a", "b", "c"), rows=60, classification=False):
    """A randomly split data set of normal features and a target y: three
    times the first feature plus a little noise, or its sign as 0/1 for a
    classification set."""
    from quorvel.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(rows + classification)
    frame = pd.DataFrame({f: rng.normal(size=rows) for f in features})
    first = frame[features[0]]
    frame["y"] = (first > 0).astype(int) if classification else first * 3 + rng.normal(size=rows) * 0.1
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    if classification:
        ds.set_task_type("Classification")
    ds.set_random_split()
    return ds


def noisy_classes(name, seed, rows=80):
    """A randomly split classification set over a, b, c whose 0/1 target is
    the sign of a plus some noise, drawn from `seed`."""
    from quorvel.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f: rng.normal(size=rows) for f in "abc"})
    frame["y"] = (frame.a + rng.normal(size=rows) * 0.3 > 0).astype(int)
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split()
    return ds


@pytest.fixture(scope="session")
def noisy_classification():
    """`noisy_classes`, for the test files of the explanation panels."""
    return noisy_classes


@pytest.fixture(scope="session")
def split_data():
    """`split_set`, for the test files of the model panels."""
    return split_set


def mixed_frame(rows=40, seed=0):
    """Numerical n1 (two missing), n2 and weight w, categorical city (two
    missing, with a blank inside "New York"), a date column d and a numerical
    target y last."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "n1": rng.normal(size=rows),
        "city": rng.choice(["New York", "Paris", "Rome"], size=rows).astype(object),
        "n2": rng.uniform(0, 10, size=rows),
        "d": pd.date_range("2024-01-01", periods=rows, freq="D"),
        "w": rng.uniform(1, 2, size=rows),
    })
    frame.loc[[1, 5], "n1"] = np.nan
    frame.loc[[2, 7], "city"] = np.nan
    frame["y"] = frame.n2 * 2 + rng.normal(size=rows)
    return frame


@pytest.fixture
def workspace(workspace_store, ws_name, quiet_panels):
    """A workspace whose raw data set is `mixed_frame`, registered as
    "<workspace>-raw"."""
    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet

    exp = Experiment(ws_name)
    ds = LocalDataSet(name=ws_name + "-raw")
    ds.load_dataframe(mixed_frame())
    exp.data_load(ds)
    return exp
