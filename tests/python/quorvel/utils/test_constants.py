"""The shared vocabulary of quorvel.utils.constants."""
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
