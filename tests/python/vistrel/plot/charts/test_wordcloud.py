"""The word-cloud chart: weights made floats, colours replace text styles."""
import pytest

from vistrel.plot.charts.wordcloud import wordcloud


def test_weights_styles_and_defaults():
    items = [{"name": "a", "value": 4, "textStyle": {"fontWeight": "bold"}}, {"name": "b", "value": "3.5"}]
    (series,) = wordcloud(items).render()["series"]
    assert series["type"] == "wordCloud"
    assert series["data"] == [{"name": "a", "value": 4.0, "textStyle": {"fontWeight": "bold"}},
                              {"name": "b", "value": 3.5}]
    assert type(items[0]["value"]) is float and items[1]["value"] == 3.5  # the caller's items change
    assert series["shape"] == "circle" and series["sizeRange"] == [20, 80]
    assert [series[k] for k in ("left", "top", "right", "bottom")] == ["5%"] * 4
    assert series["emphasis"] == {"focus": "self", "textStyle": {"textShadowBlur": 10, "textShadowColor": "#333"}}


def test_colours_replace_text_styles_and_figures_keep_their_own_emphasis():
    items = [{"name": "a", "value": 1, "textStyle": {"fontWeight": "bold"}}, {"name": "b", "value": 2}]
    fig = wordcloud(items, color=["red", "blue", "unused"], shape="star", size_range=[5, 9], left="1%", bottom="2%")
    (series,) = fig.render()["series"]
    assert [item["textStyle"] for item in series["data"]] == [{"color": "red"}, {"color": "blue"}]
    assert series["shape"] == "star" and series["sizeRange"] == [5, 9]
    assert series["left"] == "1%" and series["bottom"] == "2%" and series["top"] == "5%"
    other = wordcloud([])
    assert other.render()["series"][0]["data"] == []
    fig.series[0].emphasis["textStyle"]["textShadowBlur"] = 0
    assert other.series[0].emphasis["textStyle"]["textShadowBlur"] == 10


@pytest.mark.parametrize("items, color, error", [
    ([{"name": "a"}], None, KeyError),
    ([{"name": "a", "value": "heavy"}], None, ValueError),
    ([{"name": "a", "value": 1}, {"name": "b", "value": 2}], ["red"], IndexError),
])
def test_failing_items(items, color, error):
    with pytest.raises(error):
        wordcloud(items, color=color)
