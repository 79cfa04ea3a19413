"""The shared vocabulary of quorvel.utils.constants: the properties its
consumers rely on, read from the module (its values are not copied here),
and consumers that answer in its constants."""
import pytest

import quorvel.utils.constants as C

# The module's interface: these names, in this order, and nothing else.
NAMES = ["REGRESSION", "CLASSIFICATION", "NUMERICAL", "CATEGORICAL", "MIXED", "DATE", "REGRESSION_METRICS",
         "CLASSIFICATION_METRICS", "REGRESSION_METRIC_DEFAULT", "CLASSIFICATION_METRIC_DEFAULT",
         "QUORVEL_DATASET_TAG", "QUORVEL_MODEL_TAG", "QUORVEL_TEST_TAG", "QUORVEL_PIPELINE_TAG"]
TASKS = [C.REGRESSION, C.CLASSIFICATION]
FEATURE_TYPES = [C.NUMERICAL, C.CATEGORICAL, C.MIXED, C.DATE]
TAGS = [C.QUORVEL_DATASET_TAG, C.QUORVEL_MODEL_TAG, C.QUORVEL_TEST_TAG, C.QUORVEL_PIPELINE_TAG]


def test_module_holds_exactly_the_fourteen_names_in_order():
    assert [k for k in vars(C) if not k.startswith("__")] == NAMES
    assert C.__doc__ is None


def test_values_are_plain_distinct_strings_but_the_two_metric_lists():
    for name in NAMES:
        assert type(getattr(C, name)) is (list if name.endswith("_METRICS") else str), name
    words = TASKS + FEATURE_TYPES + TAGS
    assert len(set(words)) == len(words)


def test_case_conventions_of_task_and_feature_types():
    # Task types are capitalised, so their lower-case spelling is another word.
    for task in TASKS:
        assert task[:1].isupper() and task[1:].islower(), task
        assert task.lower() != task
    for kind in FEATURE_TYPES:
        assert kind.islower(), kind


def test_metric_lists_open_with_their_defaults_and_name_every_scorer_once():
    from quorvel.testsuite.utils import metric_utils as mu
    from sklearn.dummy import DummyRegressor

    assert (len(C.REGRESSION_METRICS), len(C.CLASSIFICATION_METRICS)) == (3, 7)
    assert C.REGRESSION_METRICS[0] == C.REGRESSION_METRIC_DEFAULT
    assert C.CLASSIFICATION_METRICS[0] == C.CLASSIFICATION_METRIC_DEFAULT
    names = C.REGRESSION_METRICS + C.CLASSIFICATION_METRICS
    assert len(set(names)) == 10
    model = DummyRegressor().fit([[0.0], [1.0]], [0.0, 1.0])
    for name in names:  # each is a name the scorers take, spelt in its own case
        sign, scorer, _ = mu.get_scorer_funcs(model, name)
        assert sign in (-1, 1) and callable(scorer), name
        with pytest.raises(ValueError):
            mu.get_scorer_funcs(model, name.lower() if name.lower() != name else name.upper())


def test_task_types_are_the_ones_the_prediction_function_takes():
    from quorvel.testsuite.utils import metric_utils as mu
    from sklearn.dummy import DummyRegressor

    model = DummyRegressor().fit([[0.0], [1.0]], [0.0, 1.0])
    assert list(mu.get_predict_func(model, C.REGRESSION)([[0.0], [5.0]])) == [0.5, 0.5]
    for other in (C.REGRESSION.lower(), C.NUMERICAL):
        with pytest.raises(ValueError):
            mu.get_predict_func(model, other)


def test_every_importer_gets_the_same_list_objects():
    from quorvel.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

    assert REGRESSION_METRICS is C.REGRESSION_METRICS
    assert CLASSIFICATION_METRICS is C.CLASSIFICATION_METRICS


# The checks below catch a consumer that drifts from the module: one that
# spells a value itself (and keeps the old spelling when the constant
# changes) or reads the wrong constant.


def test_type_inference_answers_in_the_feature_type_constants():
    import pandas as pd
    from quorvel.data.utils.checks import check_type

    frame = pd.DataFrame({
        "amount": [0.5, 1.5, 2.25, 3.0, 4.75, 5.5, 6.0],
        "grade": list("abababa"),
        "code": ["1", "2", "x", "3", "4", "5", "6"],
        "day": [f"2020-01-0{d}" for d in range(1, 8)],
    })
    types, mixed_values = check_type(frame)
    assert types == [C.NUMERICAL, C.CATEGORICAL, C.MIXED, C.DATE]
    assert mixed_values == {"code": ["x"]}


@pytest.mark.parametrize("target_type, task", [(C.NUMERICAL, C.REGRESSION), (C.CATEGORICAL, C.CLASSIFICATION)])
def test_meta_info_derives_the_task_constant_from_the_target_type(target_type, task):
    from quorvel.data.meta_info import DataMetaInfo

    meta = DataMetaInfo(feature_names=["a", "y"], feature_types=[C.NUMERICAL, target_type])
    assert meta.task_type == task
    assert (meta.is_regression(), meta.is_classification()) == (task == C.REGRESSION, task == C.CLASSIFICATION)


@pytest.mark.parametrize("kind, predicate", [(C.NUMERICAL, "is_numerical"), (C.CATEGORICAL, "is_categorical"),
                                             (C.MIXED, "is_mixed"), (C.DATE, None)])
def test_features_accept_every_feature_type_constant(kind, predicate):
    from quorvel.data.meta_info import Feature

    feature = Feature(0, "a", "unset")
    feature.set_type(kind)
    assert feature.type == kind
    answers = {p: getattr(feature, p)() for p in ("is_numerical", "is_categorical", "is_mixed")}
    assert answers == {p: p == predicate for p in answers}
