from urllib.parse import urlparse
from urllib.request import url2pathname

import pytest


@pytest.fixture(scope="session")
def run_folder():
    """The artefact folder of a run in the store of `owner` (a data set, a
    zoo or a suite, by its tracking client), where the run's own artifact
    URI says."""

    def folder(owner, run_id):
        return url2pathname(urlparse(owner.mlflow_client.get_run(run_id).info.artifact_uri).path)

    return folder
