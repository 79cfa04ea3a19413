"""The shared vocabulary of quorvel.utils.constants."""
import pytest

import quorvel.utils.constants as C

EXPECTED = {
    "REGRESSION": "Regression",
    "CLASSIFICATION": "Classification",
    "NUMERICAL": "numerical",
    "CATEGORICAL": "categorical",
    "MIXED": "mixed",
    "DATE": "date",
    "REGRESSION_METRICS": ["MSE", "MAE", "R2"],
    "CLASSIFICATION_METRICS": ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"],
    "REGRESSION_METRIC_DEFAULT": "MSE",
    "CLASSIFICATION_METRIC_DEFAULT": "AUC",
    "QUORVEL_DATASET_TAG": "quorvel_dataset",
    "QUORVEL_MODEL_TAG": "quorvel_model",
    "QUORVEL_TEST_TAG": "quorvel_test",
    "QUORVEL_PIPELINE_TAG": "quorvel_pipeline",
}


def test_module_holds_exactly_the_fourteen_names_in_order():
    names = [k for k in vars(C) if not k.startswith("__")]
    assert names == list(EXPECTED)
    assert {k: getattr(C, k) for k in names} == EXPECTED
    assert C.__doc__ is None


def test_values_are_plain_strings_and_lists():
    for name, value in EXPECTED.items():
        assert type(getattr(C, name)) is type(value), name
    assert C.REGRESSION_METRICS[0] == C.REGRESSION_METRIC_DEFAULT
    assert C.CLASSIFICATION_METRICS[0] == C.CLASSIFICATION_METRIC_DEFAULT
    assert "regression" != C.REGRESSION


def test_every_importer_gets_the_same_list_objects():
    from quorvel.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

    assert REGRESSION_METRICS is C.REGRESSION_METRICS
    assert CLASSIFICATION_METRICS is C.CLASSIFICATION_METRICS


# The table above only catches a deliberate edit of the module. The checks
# below catch a consumer that drifts from it: one that spells a value itself
# (and keeps the old spelling when the constant changes) or reads the wrong
# constant.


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
