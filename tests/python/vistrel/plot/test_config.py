"""Chart defaults and palettes."""
import re

import pytest

from vistrel.plot import config

HEX7 = re.compile(r"^#[0-9a-f]{6}$")


@pytest.mark.parametrize("name,length", [("DEFAULT_QUALITATIVE_PALETTE", 10), ("DEFAULT_SQUENCIAL_PALETTE", 20),
                                         ("TURBO_PALETTE", 64)])
def test_palettes_are_lists_of_lowercase_colours(name, length):
    palette = getattr(config, name)
    assert isinstance(palette, list) and len(palette) == length
    assert all(HEX7.match(c) for c in palette)


def test_palette_ends():
    assert config.DEFAULT_QUALITATIVE_PALETTE[:2] == ["#1f77b4", "#ff7f0e"]
    assert config.DEFAULT_SQUENCIAL_PALETTE[0] == "#440154" and config.DEFAULT_SQUENCIAL_PALETTE[-1] == "#fde725"
    assert config.TURBO_PALETTE[0] == "#7a0403" and config.TURBO_PALETTE[-1] == "#30123b"


def test_opacity_palette_is_the_qualitative_one_semi_transparent():
    assert isinstance(config.DEFAULT_OPACITY_PALETTE, list)
    assert config.DEFAULT_OPACITY_PALETTE == [c + "b3" for c in config.DEFAULT_QUALITATIVE_PALETTE]
    assert all(len(c) == 9 for c in config.DEFAULT_OPACITY_PALETTE)


def test_margins_and_font_sizes():
    assert (config.DEFAULT_MARGIN_WIDTH, config.DEFAULT_RIGHT_MARGIN) == ("15%", "20%")
    assert type(config.DEFAULT_LABEL_SIZE) is int and config.DEFAULT_LABEL_SIZE == 12
    assert type(config.DEFAULT_TITLE_SIZE) is int and config.DEFAULT_TITLE_SIZE == 15


def test_blues_rows_for_checking():
    blues = config.blues_colormap
    assert list(blues) == list(range(1, 30))
    assert blues[1] == ["#6aaed6"]
    assert blues[2] == ["#3787c0", "#abd0e6"]
    assert blues[3] == ["#2070b4", "#6aaed6", "#c6dbef"]
    assert blues[29][0] == "#083877" and blues[29][-1] == "#f1f7fd"


def test_blues_rows_match_the_matplotlib_colour_map():
    from matplotlib import colormaps
    from matplotlib.colors import to_hex

    cmap = colormaps["Blues"]
    for k, row in config.blues_colormap.items():
        assert len(row) == k
        assert row == [to_hex(cmap(j / (k + 1))) for j in range(k, 0, -1)]
        # darkest first: the sum of the channels grows along the row
        sums = [sum(int(c[i:i + 2], 16) for i in (1, 3, 5)) for c in row]
        assert sums == sorted(sums)


def test_module_binds_only_its_constants():
    names = sorted(k for k in vars(config) if not k.startswith("__"))
    assert names == sorted(["DEFAULT_MARGIN_WIDTH", "DEFAULT_RIGHT_MARGIN", "DEFAULT_LABEL_SIZE", "DEFAULT_TITLE_SIZE",
                            "DEFAULT_QUALITATIVE_PALETTE", "DEFAULT_OPACITY_PALETTE", "DEFAULT_SQUENCIAL_PALETTE",
                            "TURBO_PALETTE", "blues_colormap"])


def test_importing_config_runs_the_package_body_first(fresh_python):
    out = fresh_python(
        """
import sys
import vistrel.plot.config
print(sys.modules["vistrel"].Figure is sys.modules["vistrel.plot.container"].Figure)
"""
    )
    assert out.strip() == "True"
