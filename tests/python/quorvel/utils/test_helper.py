"""Hashing, the per-instance method cache, safe calls, docstrings, JSON and tags."""
import json
import os
import time
import types

import numpy as np
import pytest

import quorvel.utils.helper as H


def test_module_names_in_order():
    names = [k for k in vars(H) if not k.startswith("__")]
    assert names == ["copy", "json", "lru_cache", "wraps", "np", "make_hash", "hash_list_dict", "add_docs",
                     "safe_execute", "qv_lru_cache", "convert_timestamp_to_datetime", "clear_mlflow_run_system_tag",
                     "NumpyEncoder"]
    assert H.np is np and H.json is json


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, [2, 3]], (1, (2, 3))),
        ((), ()),
        ([], ()),
        ({}, hash(())),
        ((1, "a"), (hash(1), hash("a"))),
        ("text", hash("text")),
    ],
)
def test_make_hash(value, expected):
    assert H.make_hash(value) == expected


def test_make_hash_of_dicts_ignores_order_and_leaves_input_alone():
    first = {"a": [1, 2], "b": {"c": 3}}
    second = {"b": {"c": 3}, "a": (1, 2)}
    assert H.make_hash(first) == H.make_hash(second)
    assert isinstance(H.make_hash(first), int)
    assert first == {"a": [1, 2], "b": {"c": 3}} and isinstance(first["a"], list)
    assert H.make_hash({"a": 1}) != H.make_hash({"a": 2})


@pytest.mark.parametrize("bad, error", [({1, 2}, "unhashable type: 'set'"), ([np.arange(2)], "unhashable"),
                                        ({1: "x", "k": "y"}, "'<' not supported")])
def test_make_hash_errors(bad, error):
    with pytest.raises(TypeError, match=error):
        H.make_hash(bad)


def test_hash_list_dict():
    s, t = "abc", (1, 2)
    assert H.hash_list_dict(s) is s and H.hash_list_dict(t) is t
    src = [1, 2]
    a, b = H.hash_list_dict(src), H.hash_list_dict([1, 2])
    assert a == src and a is not src and isinstance(a, list)
    assert isinstance(hash(a), int) and hash(a) == hash(b)
    assert type(a) is not type(b)  # a new pair of classes on every call
    assert type(a).__qualname__ == "hash_list_dict.<locals>.List"
    assert type(a).__module__ == "quorvel.utils.helper"
    d = H.hash_list_dict({"k": [1, 2]})
    assert d == {"k": [1, 2]} and isinstance(d, dict)
    assert type(d).__qualname__ == "hash_list_dict.<locals>.Dict"
    assert hash(d) == H.make_hash({"k": [1, 2]})
    assert hash(H.hash_list_dict({"x": 1, "y": 2})) == hash(H.hash_list_dict({"y": 2, "x": 1}))
    # nested values are not converted
    nested = H.hash_list_dict([[1], {"a": 1}])
    assert type(nested[0]) is list and type(nested[1]) is dict


class Runner:
    def __init__(self):
        self.calls = 0

    @H.qv_lru_cache(maxsize=None)
    def test_a(self, x, **kw):
        """Run test a."""
        self.calls += 1
        if x == "boom":
            raise ValueError("boom")
        return {"x": x, "kw": kw}


def test_qv_lru_cache_is_per_instance_and_unbounded():
    r1, r2 = Runner(), Runner()
    first = r1.test_a(1)
    assert "test_a" in vars(r1) and "test_a" not in vars(r2)
    assert r1.test_a(1) is first and r1.calls == 1
    assert r2.test_a(1) is not first and r2.calls == 1
    for i in range(300):  # far past the default capacity of 128
        r1.test_a(i)
    calls = r1.calls
    for i in range(300):
        r1.test_a(i)
    assert r1.calls == calls
    assert r1.test_a(1) is first
    assert r1.test_a.cache_info().maxsize is None
    assert "test_a" not in vars(Runner) or Runner.__dict__["test_a"].__name__ == "test_a"


def test_qv_lru_cache_keys_failures_and_wrapping():
    r = Runner()
    r.test_a(1, a=1, b=2)
    r.test_a(1, a=1, b=2)
    assert r.calls == 1
    r.test_a(1, b=2, a=1)  # keyword order makes a separate entry
    assert r.calls == 2
    with pytest.raises(ValueError):
        r.test_a("boom")
    with pytest.raises(ValueError):
        r.test_a("boom")
    assert r.calls == 4  # nothing cached for a call that raised
    with pytest.raises(TypeError, match="unhashable"):
        r.test_a([1])
    assert r.test_a(H.hash_list_dict([1])) == {"x": [1], "kw": {}}
    f = Runner.test_a
    assert f.__name__ == "test_a" and f.__qualname__ == "Runner.test_a" and f.__doc__ == "Run test a."
    assert f.__module__ == __name__ and f.__wrapped__.__name__ == "test_a"
    # through the class, the instance's cache starts anew
    assert r.calls == 5
    Runner.test_a(r, 1, a=1, b=2)
    assert r.calls == 6
    r.test_a(1, a=1, b=2)
    assert r.calls == 6 and r.test_a.cache_info().currsize == 1


def test_qv_lru_cache_default_capacity():
    class Small:
        @H.qv_lru_cache()
        def f(self, x):
            return object()

    s = Small()
    s.f(0)
    assert s.f.cache_info().maxsize == 128


def test_safe_execute():
    fallback = float("nan")

    @H.safe_execute(fallback)
    def risky(kind, **kw):
        if kind == "value":
            raise ValueError("bad")
        if kind == "interrupt":
            raise KeyboardInterrupt
        return (kind, kw)

    assert risky("ok", a=1) == ("ok", {"a": 1})
    assert risky("value") is fallback
    with pytest.raises(KeyboardInterrupt):
        risky("interrupt")
    assert H.safe_execute(0.0)(lambda: 1 / 0)() == 0.0
    assert risky.__qualname__ == "safe_execute.<locals>.decorate.<locals>.applicator"
    assert H.safe_execute(0).__qualname__ == "safe_execute.<locals>.decorate"


def test_add_docs():
    def bare():
        pass

    def documented():
        """B"""

    assert H.add_docs("A")(bare) is bare and bare.__doc__ == "A"
    assert H.add_docs("A")(documented) is documented and documented.__doc__ == "AB"
    assert H.add_docs("A").__qualname__ == "add_docs.<locals>.wrapper"
    with pytest.raises(TypeError):
        H.add_docs(1)(documented)


def test_numpy_encoder():
    out = json.loads(json.dumps({"i": np.int64(3), "f": np.float32(0.5), "a": np.arange(3),
                                 "m": np.array([[1.5], [2.5]]), "fn": len}, cls=H.NumpyEncoder))
    assert out == {"i": 3, "f": 0.5, "a": [0, 1, 2], "m": [[1.5], [2.5]], "fn": "<function len>"}
    assert type(out["i"]) is int
    for bad in (np.bool_(True), {1}):
        with pytest.raises(TypeError, match="not JSON serializable"):
            json.dumps(bad, cls=H.NumpyEncoder)
    assert H.NumpyEncoder.__doc__ == " Special json encoder for numpy types "
    assert issubclass(H.NumpyEncoder, json.JSONEncoder)
    assert [k for k in vars(H.NumpyEncoder) if not k.startswith("__")] == ["default"]


def test_convert_timestamp_in_utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        assert H.convert_timestamp_to_datetime(0) == "1970-01-01 00:00:00"
        assert H.convert_timestamp_to_datetime(1500) == "1970-01-01 00:00:01"
        assert H.convert_timestamp_to_datetime(1700000000000) == "2023-11-14 22:13:20"
        with pytest.raises(TypeError):
            H.convert_timestamp_to_datetime("0")
    finally:
        monkeypatch.undo()
        time.tzset()


def test_clear_mlflow_run_system_tag():
    tags = {"mlflow.runName": "r", "kind": "t"}
    run = types.SimpleNamespace(data=types.SimpleNamespace(tags=tags))
    assert H.clear_mlflow_run_system_tag(run) == {"kind": "t"}
    assert tags == {"kind": "t"}
    with pytest.raises(KeyError):
        H.clear_mlflow_run_system_tag(run)
