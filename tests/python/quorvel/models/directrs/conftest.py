"""Recording doubles of the chart builders the post-processor's and the
mixture of experts' chart modules call."""
import pytest
import vistrel


class RecordingFigure:
    def __init__(self, builder, kwargs):
        self.builder, self.kwargs, self.calls = builder, kwargs, []

    def __getattr__(self, name):
        if not name.startswith("set_"):
            raise AttributeError(name)
        return lambda **kw: self.calls.append((name, kw))

    def render(self):
        return {"figure": self}


@pytest.fixture
def recorded(monkeypatch):
    """Replaces the chart builders; returns the figures built, in order."""
    figures = []

    def builder(name):
        def build(**kwargs):
            figures.append(RecordingFigure(name, kwargs))
            return figures[-1]

        return build

    for name in ("barplot", "barstemplot", "heatmap", "lineplot", "scatterplot"):
        monkeypatch.setattr(vistrel, name, builder(name))
    return figures
