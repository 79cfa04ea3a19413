"""Coloured text: the colour classes, thinning and the marking of tokens."""
import re

import matplotlib
import numpy as np
import pytest
from matplotlib.colors import rgb2hex

from vistrel.plot.charts import colored_text

HIGH = 256  # the index of a score at or above the top of the scale


def span(text, index=HIGH):
    return f"<span class='span_color-{index}'>{text}</span>"


def body(html):
    """The marked text after the style block."""
    return html.split("</style>", 1)[1]


def mark(doc, tokens, scores, **kw):
    return body(colored_text(doc, tokens, np.asarray(scores, dtype=float), silent=True, **kw))


def test_the_style_block_holds_the_reds_colour_map():
    html = colored_text("", [], np.array([]), silent=True)
    assert html.startswith("<style>") and body(html) == ""
    reds = matplotlib.colormaps["Reds"]
    rules = re.findall(r"\n {8}\.span_color-(\d+) \{\n {10}background-color: (#[0-9a-f]{6}) ! important;\n {8}\}"
                       r"\n {8}", html)
    assert [int(k) for k, _ in rules] == list(range(1, reds.N + 1))
    assert [c for _, c in rules] == [rgb2hex(reds(i)) for i in range(reds.N)]
    assert html == "<style>" + "".join(
        f"\n        .span_color-{k + 1} {{\n          background-color: {rgb2hex(reds(k))} ! important;\n        }}"
        "\n        " for k in range(reds.N)) + "</style>"


@pytest.mark.parametrize("doc, tokens, scores, expected", [
    # case variants are counted apart but match each other: the second wraps inside the first
    ("The cat saw the dog", ["The", "cat", "saw", "the", "dog"], [1] * 5,
     span(span("The")) + " " + span("cat") + " " + span("saw") + " the " + span("dog")),
    # the third occurrence in the token list wraps the third place, wrapped ones still counted
    ("a b a c a", ["a", "b", "a", "c", "a"], [0, 0, 0, 0, 1], "a b a c " + span("a")),
    ("a b a c a", ["a", "b", "a", "c", "a"], [1] * 5,
     span("a") + " " + span("b") + " " + span("a") + " " + span("c") + " " + span("a")),
    # a token that does not occur changes nothing; the others are still marked
    ("cat dog", ["cow", "dog"], [1, 1], "cat " + span("dog")),
    # a score below the scale gets class 0, at the base position no span at all
    ("lo mid hi", ["lo", "mid", "hi"], [-5, 0, 1], span("lo", 0) + " mid " + span("hi")),
    ("Doc", [], [], "Doc"),
    # an empty token has nothing to mark
    ("a", ["", "a"], [1, 1], span("a")),
])
def test_marking(doc, tokens, scores, expected):
    assert mark(doc, tokens, scores) == expected


@pytest.mark.parametrize("doc, tokens, expected", [
    # the text is escaped: a script in it shows as text
    ("<script>alert(1)</script> x", ["x"], "&lt;script&gt;alert(1)&lt;/script&gt; " + span("x")),
    # a token matches literally
    ("abc a.c", ["a.c"], "abc " + span("a.c")),
    # no word boundary beside a non-word character: the token's own first place
    ("f (x) (x", ["(x"], "f " + span("(x") + ") (x"),
    # inserted markup does not count as text
    ("cat span", ["cat", "span"], span("cat") + " " + span("span")),
    ("one 256", ["one", "256"], span("one") + " " + span("256")),
    # nor do character references: "amp" is not found inside "&amp;"
    ("R&D amp", ["amp", "R&D"], span("R&amp;D") + " " + span("amp")),
    # a count beyond the matches leaves the text as it is
    ("a", ["a", "a"], span("a")),
    ("<b>", ["b", "b"], "&lt;" + span("b") + "&gt;"),
])
def test_escaping_and_literal_tokens(doc, tokens, expected):
    assert mark(doc, tokens, [1] * len(tokens)) == expected


def thinning_case(extra):
    tokens = [f"w{i}" for i in range(29 + len(extra))]
    return " ".join(tokens), tokens, [1.0] * 29 + extra


@pytest.mark.parametrize("extra, plain", [
    ([0.25], []),            # 30 coloured: no thinning
    ([0.25, 0.5], ["w29"]),  # 31: the weakest loses its colour
    ([0.5, 0.5], []),        # 31 with a tie at the threshold: both kept
    ([0.25, -1.0], []),      # 31: the strongest negative score keeps its colour, so does 0.25
])
def test_thinning_keeps_the_strongest(extra, plain):
    doc, tokens, scores = thinning_case(extra)
    out = mark(doc, tokens, scores)
    assert [t for t in tokens if f">{t}<" not in out] == plain


def test_top_n_of_zero_changes_nothing_and_a_custom_range_and_base():
    assert mark("a b", ["a", "b"], [1, 0.5], top_n_colored=0).count("<span") == 2
    edges = np.linspace(0, 1, 256)
    base, middle = int(np.digitize(0.1, edges)), int(np.digitize(0.6, edges))
    out = mark("a b c", ["a", "b", "c"], [0.1, 0.6, 1.0], color_bar_range=[0, 1], base_color_position=base)
    assert out == "a " + span("b", middle) + " " + span("c")


def test_silent_decides_only_whether_it_is_shown(monkeypatch):
    import IPython.display

    shown = []
    monkeypatch.setattr(IPython.display, "display", lambda obj: shown.append(obj))
    quiet = colored_text("a b", ["a"], np.array([1.0]), silent=True)
    assert shown == []
    loud = colored_text("a b", ["a"], np.array([1.0]))
    assert loud == quiet and len(shown) == 1 and shown[0].data == loud


def test_scores_that_do_not_fit_are_refused_by_name():
    with pytest.raises(IndexError, match="2 tokens but color_value has 1 scores"):
        colored_text("a b", ["a", "b"], np.array([1.0]), silent=True)
    with pytest.raises(AttributeError, match="color_value is a list.* numpy array"):
        colored_text("a", ["a"], [1.0], silent=True)
