"""The post-processor package binds each estimator exactly when its module
is in the build, and lists in __all__ only what it binds."""

import quorvel.models.directrs as directrs

ROWS = {
    "quorvel.models.directrs.api": ["QvDirectRSRegressor", "QvDirectRSClassifier"],
    "quorvel.models.directrs.icl_moe_api": ["QvDirectRSICLRegressor", "QvDirectRSICLClassifier"],
}


def test_names_follow_the_modules_in_the_build():
    embedded = set(directrs.__spec__.loader.module_names())
    assert {"quorvel.models.directrs.tree_parsers", "quorvel.models.directrs.visualize"} <= embedded
    live = [name for module, names in ROWS.items() if module in embedded for name in names]
    bound = [name for names in ROWS.values() for name in names if hasattr(directrs, name)]
    assert bound == live and directrs.__all__ == live
    for module, names in ROWS.items():
        for name in names:
            if hasattr(directrs, name):
                assert getattr(directrs, name).__module__ == module
