"""A process that used both packages, rendered a result's charts and left
the chart server running ends cleanly: exit status 0 and an empty stderr.
Everything the packages keep between calls is released while the
interpreter finalises, nothing after it."""

USE_BOTH_PACKAGES = """
import numpy as np
import quorvel
import vistrel
from quorvel.utils.results import ValidationResult
from vistrel.render.local_server.base import LocalServer

x = np.linspace(0.0, 1.0, 40)
charts = {
    "histogram": vistrel.histplot(x, bins=8).render(),
    "group": {"bar": vistrel.barplot(["a", "b"], [1, 2]).render(),
              "scatter": vistrel.scatterplot(x, x * x).render()},
}
result = ValidationResult("clean-exit", options=charts)
page = result.plot().data
print(LocalServer.started, result.get_figure_names(), page.count("<iframe"))
"""


def test_the_process_ends_cleanly_with_the_chart_server_running(python_process):
    proc = python_process(USE_BOTH_PACKAGES)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == ["True ['histogram', ('group', 'bar'), ('group', 'scatter')] 3"]
