"""What importing the toolkit leaves of the swarm library's logging set-up."""
import json

import pytest

PROBE = """
    import json, logging, os
    import mlflow  # the tracking library configures logging on import, before the toolkit's own modules run
    host = logging.getLogger("host.app")
    quiet = logging.getLogger("host.quiet")
    quiet.disabled = True
    import quorvel, quorvel.models.tune
    root = logging.getLogger()
    print(json.dumps({
        "tuners": quorvel.models.tune.__all__,
        "bound": hasattr(quorvel.models, "ModelTunePSO"),
        "handlers": [h.name for h in root.handlers],
        "host_disabled": [host.disabled, quiet.disabled],
        "swarm_disabled": sorted({logging.getLogger(n).disabled for n in root.manager.loggerDict
                                  if n.startswith("pyswarms")}),
        "log": open("report.log").read() if os.path.exists("report.log") else None,
    }))
"""


@pytest.mark.parametrize("existing", [None, "the user's own log\n"])
def test_import_tidies_only_what_the_swarm_library_did(fresh_python, tmp_path, monkeypatch, existing):
    monkeypatch.chdir(tmp_path)
    if existing is not None:
        (tmp_path / "report.log").write_text(existing)
    seen = json.loads(fresh_python(PROBE).strip().splitlines()[-1])
    assert seen["tuners"] == ["ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"]
    assert seen["bound"] and "file_default" not in seen["handlers"]
    assert seen["host_disabled"] == [False, True] and seen["swarm_disabled"] == [True]
    assert seen["log"] == existing
