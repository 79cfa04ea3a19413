"""The model package: its environment setting and its public catalogue."""
import json

import pytest

PUBLIC = [
    "ModelBaseRegressor", "ModelBaseClassifier", "QvElasticNet", "QvLogisticRegression", "QvDecisionTreeRegressor",
    "QvDecisionTreeClassifier", "QvGradientBoostingRegressor", "QvGradientBoostingClassifier",
    "QvRandomForestRegressor", "QvRandomForestClassifier", "QvXGBRegressor", "QvXGBClassifier", "QvLGBMRegressor",
    "QvLGBMClassifier", "QvCatBoostRegressor", "QvCatBoostClassifier", "QvGAMINetRegressor", "QvGAMINetClassifier",
    "QvReLUDNNRegressor", "QvReLUDNNClassifier", "QvGLMTreeRegressor", "QvGLMTreeClassifier",
    "QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier", "QvNeuralTreeRegressor", "QvNeuralTreeClassifier",
    "QvMoERegressor", "QvMoEClassifier", "QvDirectRSRegressor", "QvDirectRSClassifier", "QvDirectRSICLRegressor",
    "QvDirectRSICLClassifier", "QvGBDTKernelRegressor", "QvGBDTKernelClassifier", "QvFuseKernelRegressor",
    "QvFuseKernelClassifier", "QvRegressor", "QvClassifier", "QvSKLearnRegressor", "QvSKLearnClassifier",
    "QvScoredRegressor", "QvScoredClassifier", "ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch",
    "ModelTuneRandomSearch",
]
FACTORIES = ["quorvel_arbitrary_regressor", "quorvel_arbitrary_classifier", "quorvel_sklearn_regressor",
             "quorvel_sklearn_classifier"]

# The module of each catalogue row (relative to the package) and its names.
ROWS = [
    ("wrappers.builtin.linear_model", ["QvElasticNet", "QvLogisticRegression"]),
    ("wrappers.builtin.decision_tree", ["QvDecisionTreeRegressor", "QvDecisionTreeClassifier"]),
    ("wrappers.builtin.gradientboosting", ["QvGradientBoostingRegressor", "QvGradientBoostingClassifier"]),
    ("wrappers.builtin.randomforest", ["QvRandomForestRegressor", "QvRandomForestClassifier"]),
    ("wrappers.builtin.lightgbm", ["QvLGBMClassifier", "QvLGBMRegressor"]),
    ("wrappers.builtin.catboost", ["QvCatBoostRegressor", "QvCatBoostClassifier"]),
    ("wrappers.builtin.xgboost", ["QvXGBRegressor", "QvXGBClassifier"]),
    ("reludnn.api", ["QvReLUDNNRegressor", "QvReLUDNNClassifier"]),
    ("gaminet.api", ["QvGAMINetRegressor", "QvGAMINetClassifier"]),
    ("glmtree.glmtree", ["QvGLMTreeRegressor", "QvGLMTreeClassifier"]),
    ("glmtree.glmtreeboost", ["QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier"]),
    ("glmtree.neural_tree", ["QvNeuralTreeRegressor", "QvNeuralTreeClassifier"]),
    ("moe.api", ["QvMoERegressor", "QvMoEClassifier"]),
    ("directrs.api", ["QvDirectRSRegressor", "QvDirectRSClassifier"]),
    ("directrs.icl_moe_api", ["QvDirectRSICLRegressor", "QvDirectRSICLClassifier"]),
    ("kernel_xgb.api", ["QvGBDTKernelRegressor", "QvGBDTKernelClassifier"]),
    ("fusekernel.api", ["QvFuseKernelRegressor", "QvFuseKernelClassifier"]),
    ("wrappers.arbitrary", ["QvRegressor", "QvClassifier"]),
    ("wrappers.sklearn", ["QvSKLearnRegressor", "QvSKLearnClassifier"]),
    ("wrappers.scored", ["QvScoredRegressor", "QvScoredClassifier"]),
    ("wrappers.api", FACTORIES),
    ("base", ["ModelBaseRegressor", "ModelBaseClassifier"]),
    ("tune.pso", ["ModelTunePSO"]),
    ("tune.optuna", ["ModelTuneOptuna"]),
    ("tune.gridsearch", ["ModelTuneGridSearch"]),
    ("tune.randomsearch", ["ModelTuneRandomSearch"]),
]
HOMES = {name: "quorvel.models." + module for module, names in ROWS for name in names}


def test_import_of_one_module_binds_the_catalogue(fresh_python):
    out = fresh_python("""
        import json, os, sys
        os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] = "0"
        import quorvel.models.local_model_zoo
        models = sys.modules["quorvel.models"]
        namespace = {}
        exec("from quorvel.models import *", namespace)
        finder = models.__spec__.loader
        print(json.dumps({
            "env": os.environ["PYTORCH_ENABLE_MPS_FALLBACK"],
            "all": models.__all__,
            "star": sorted(k for k in namespace if k != "__builtins__"),
            "bound": sorted(k for k in vars(models) if k.startswith(("Qv", "Model", "quorvel_"))),
            "os": models.os is os,
            "homes": {k: getattr(models, k).__module__ for k in models.__all__ + [
                n for n in vars(models) if n.startswith("quorvel_")]},
            "embedded": [n for n in finder.module_names() if n.startswith("quorvel.models.")],
        }))
    """)
    seen = json.loads(out)
    assert seen["env"] == "1"
    assert seen["all"] == [n for n in PUBLIC if n in seen["bound"]]
    assert sorted(seen["star"]) == sorted(seen["all"]) and seen["os"]
    assert set(FACTORIES) <= set(seen["bound"]) and not set(FACTORIES) & set(seen["all"])
    # a row is bound exactly when its module is in the build, from that module
    live = {name for name, home in HOMES.items() if home in seen["embedded"]}
    assert set(seen["bound"]) == live and seen["homes"] == {name: HOMES[name] for name in live}
    assert {"QvRegressor", "QvCatBoostRegressor", "quorvel_sklearn_regressor", "ModelBaseRegressor",
            "ModelTuneGridSearch"} <= live


@pytest.mark.parametrize("name", FACTORIES)
def test_factories_are_importable_by_name(name):
    import quorvel.models as models
    from quorvel.models.wrappers import api

    assert getattr(models, name) is getattr(api, name)
