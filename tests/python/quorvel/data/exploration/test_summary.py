"""DataSummary.run: the overview and the per-type tables built from the
analysers' records, the splits it reads and the empty tables' fixed form."""
import numpy as np
import pandas as pd
import pytest

from quorvel.data.exploration.summary import DataSummary
from quorvel.data.utils.statistics import analyze_numerical, analyze_overview


def test_five_tables_from_the_analysers(ds):
    res = DataSummary(ds).run()
    assert (res.key, res.data, res.inputs) == ("data_summary", "toy", {"dataset": "main"})
    assert list(res.table) == ["summary", "numerical", "categorical", "mixed", "date"]
    assert list(res.value) == ["features", "summary"]
    assert list(res.value["features"]) == list(ds.all_feature_names)

    data = ds.get_data("main")
    assert res.value["summary"] == analyze_overview(data, feature_types=ds.all_feature_types)
    assert res.table["summary"].index.tolist() == [0]
    assert res.table["summary"].columns.tolist() == list(res.value["summary"])

    numerical = res.table["numerical"]
    assert numerical.index.name == "name" and numerical.index.tolist() == ["a", "b", "t"]
    assert numerical.columns.tolist() == ["missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%",
                                          "max"]
    a = analyze_numerical(name="a", data=data[:, list(ds.all_feature_names).index("a")])
    assert numerical.loc["a", "mean"] == pytest.approx(a["mean"])
    assert res.table["categorical"].index.tolist() == ["c", "k"]
    assert res.table["categorical"].columns.tolist()[:4] == ["missing", "unique", "top1", "top1-counts"]
    assert "categories" not in res.table["categorical"].columns
    assert res.table["mixed"].columns.tolist()[-1] == "categories"
    assert res.table["date"].columns.tolist() == ["missing", "unique", "min", "max", "range_days"]


def test_train_and_test_read_their_own_rows(ds):
    main = DataSummary(ds).run("main").value["summary"]["samples"]
    train = DataSummary(ds).run(dataset="train").value["summary"]["samples"]
    test = DataSummary(ds).run(dataset="test").value["summary"]["samples"]
    assert (main, train, test) == (40, 20, 20)


def test_empty_type_tables_have_fixed_columns_and_index_name(make_data_set):
    ds = make_data_set(pd.DataFrame({"x": np.arange(6.0), "y": np.arange(6.0) * 2}))
    res = DataSummary(ds).run()
    for key, columns in [("categorical", ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts",
                                          "top3", "top3-counts"]),
                         ("mixed", ["missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max",
                                    "categories"]),
                         ("date", ["missing", "unique", "min", "max", "range_days"])]:
        assert res.table[key].empty and res.table[key].columns.tolist() == columns
        assert res.table[key].index.name == "name"
    assert res.table["numerical"].index.tolist() == ["x", "y"]


def test_unknown_split_is_refused(ds):
    with pytest.raises(ValueError, match="nowhere not found"):
        DataSummary(ds).run("nowhere")


@pytest.fixture
def make_data_set():
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    def make(frame):
        data = Data(name="plain")
        data.load_dataframe(frame)
        return data

    return make
