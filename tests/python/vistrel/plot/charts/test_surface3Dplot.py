"""The 3-D surface chart: one surface series of a 3-D figure."""
import numpy as np
import pytest

from vistrel.plot.charts.surface3Dplot import surface3Dplot
from vistrel.plot.container import Figure3D

ROWS = [[0, 0, 1.0], [0, 1, 2.0], [1, 0, 3.0], [1, 1, 4.0]]


@pytest.mark.parametrize("data", [ROWS, np.array(ROWS)])
@pytest.mark.parametrize("silent", [False, True])
def test_rows_and_silent(data, silent):
    fig = surface3Dplot(data, silent=silent)
    assert isinstance(fig, Figure3D) and fig.silent is False
    (series,) = fig.render()["series"]
    assert series["type"] == "surface" and series["name"] == "surface"
    assert series["data"] == ROWS and series["silent"] is silent


def test_a_tuple_has_no_rows_to_list():
    with pytest.raises(AttributeError):
        surface3Dplot(tuple(map(tuple, ROWS)))
