import importlib
import logging

import pytest

CLEANING_MODULES = [
    "quorvel.models.gaminet.interaction_screening._clean_x",
    "quorvel.models.gaminet.interaction_screening._clean_simple",
]


@pytest.fixture
def refused(caplog):
    """refused(exc, message, fn, *args, **kwargs) calls fn, expects `exc`
    with exactly `message`, and checks that the same text was logged at
    error level by the cleaning module just before. Importing quorvel
    disables logging process-wide; it is re-enabled for the test."""
    saved = logging.root.manager.disable
    logging.disable(logging.NOTSET)
    caplog.set_level(logging.ERROR)

    def check(exc, message, fn, *args, **kwargs):
        caplog.clear()
        with pytest.raises(exc) as info:
            fn(*args, **kwargs)
        assert type(info.value) is exc
        assert str(info.value) == message
        records = [r for r in caplog.records if r.levelno == logging.ERROR]
        assert records, "nothing logged"
        assert records[-1].getMessage() == message
        assert records[-1].name.startswith("quorvel.models.gaminet.interaction_screening._clean_")
        return info.value

    yield check
    logging.disable(saved)


@pytest.fixture(params=[True, False], ids=["pandas", "no-pandas"])
def pandas_flag(request, monkeypatch):
    """Runs the test with and without the modules' pandas branches."""
    for name in CLEANING_MODULES:
        monkeypatch.setattr(importlib.import_module(name), "_pandas_installed", request.param)
    return request.param
