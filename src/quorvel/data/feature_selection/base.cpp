// FeatureSelection: a data set's feature-selection component; each call
// hands its arguments by name to a new selector built on the data set.
#include "prelude.hpp"
#include "quorvel/data/worker_facade.hpp"

namespace quorvel::data::feature_selection::base {

namespace {

using worker_facade::Method;

// Each row holds the method's name, its signature, the selector's module and class, and the help
// text. Arguments travel by name, so the parameter names must be those of the selector's run. The
// defaults are written a second time here: the correlation threshold of 0.2 and the RCIT threshold
// of 1e-06 also stand in the selectors' own signatures, and a change to one has to be made in the
// other.
const Method kMethods[] = {
    {"feature_select_corr",
     "self, dataset: str = 'train', method: str = 'pearson', threshold: float = 0.2, random_state: int = 0",
     "quorvel.data.feature_selection.correlation", "FeatureSelectCORR",
     "Select features by association with the target with a new FeatureSelectCORR; see FeatureSelectCORR.run."},
    {"feature_select_xgbpfi",
     "self, dataset: str = 'train', n_repeats: int = 10, threshold: float = 0.1, random_state: int = 0",
     "quorvel.data.feature_selection.xgbpfi", "FeatureSelectXGBPFI",
     "Select features by permutation importance with a new FeatureSelectXGBPFI; see FeatureSelectXGBPFI.run."},
    {"feature_select_rcit",
     "self, dataset: str = 'train', threshold: float = 1e-06, n_fourier: int = 25, n_fourier2: int = 5, "
     "n_forwards: int = 2, random_state: int = 0",
     "quorvel.data.feature_selection.rcit", "FeatureSelectRCIT",
     "Select features by conditional-independence tests with a new FeatureSelectRCIT; see FeatureSelectRCIT.run."},
};

void build_facade(qv::Module& m) {
    worker_facade::define(m, "FeatureSelection", "The feature-selection component of a data set.", kMethods);
}

}  // namespace

QV_MODULE("quorvel.data.feature_selection.base") {
    // The table gives module paths as strings; these binds additionally put the selector classes
    // into this module's namespace.
    m.bind_from("quorvel.data.feature_selection.correlation", "FeatureSelectCORR");
    m.bind_from("quorvel.data.feature_selection.rcit", "FeatureSelectRCIT");
    m.bind_from("quorvel.data.feature_selection.xgbpfi", "FeatureSelectXGBPFI");
    build_facade(m);
}

}  // namespace quorvel::data::feature_selection::base
