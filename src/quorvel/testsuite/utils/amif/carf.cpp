// The system's own adversarial random forest geometry scorer (CARF) and the
// mode normaliser of its continuous columns: categorical columns become
// ordinal codes of their text, continuous ones a Gaussian-mixture mode and
// the value standardised within it; an extremely randomised forest learns
// to tell the real rows from column-wise baseline samples, and rows score
// by how thinly its leaves held the real rows.
#include "prelude.hpp"

#include "quorvel/testsuite/utils/amif/leaf_tables.hpp"
#include "runtime/imports.hpp"

#include <cmath>

namespace quorvel::testsuite::utils::amif::carf {

namespace {

namespace tables = leaf_tables;

// Added to every standard deviation (after the square root, never to the
// variance), so that a constant column still divides.
constexpr double kSpreadFloor = 1e-06;
// Caps on what one round of carf_fit adds to the real rows. With 20000 real rows and categorical
// columns, a round trains on 20000 rows labelled 1 and 8000 + 4000 = 12000 labelled 0; with 1000
// real rows, on 1000 against 2000.
constexpr long kBaselineRows = 8000;
constexpr long kTiltedRows = 4000;
constexpr long kAucRows = 2000;

using qv::np;
using qv::pd;

py::object column_of(py::handle x) {
    return np().attr("asarray")(x, "dtype"_a = "float64").attr("reshape")(-1, 1);
}

// ---- ModeNormalizer --------------------------------------------------------

// Degenerate: no spread over the non-missing values, or fewer than three
// distinct values (all missing values together count as one).
py::object normalizer_fit(qv::Args& a) {
    py::object self = a.self(), col = column_of(a["x"]);
    py::object present = col[np().attr("logical_not")(np().attr("isnan")(col))];
    py::object sd, mean;
    {
        // numpy warns and returns NaN for the deviation and mean of an empty array, which is what
        // a column of missing values leaves. The filter is limited to this block, and the NaN is
        // dealt with by the test below it.
        py::object warnings = qv::import_owned("warnings");
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        warnings.attr("simplefilter")("ignore", py::handle(PyExc_RuntimeWarning));
        sd = np().attr("std")(present);
        mean = np().attr("mean")(present);
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }
    // The count of distinct values matters on its own: for an all-missing column sd is NaN, which
    // does not equal 0, but unique finds one value. A constant column of 7 gets sigma 1e-06 and
    // encodes 7 as 0; the column 0, 0, 1, 1 gets mean 0.5 and sigma 0.500001, so 1 encodes as
    // about 1.
    const bool degenerate = sd.cast<double>() == 0.0 || py::len(np().attr("unique")(col)) < 3;
    if (degenerate) {
        // None is the mark by which encode and baseline_sample choose the single normal over the
        // mixture, so it has to be reset when a fitted object is fitted again.
        self.attr("gmm") = py::none();
        self.attr("mu_") = py::float_(mean.cast<double>());
        self.attr("sigma_") = py::float_(sd.cast<double>() + kSpreadFloor);
        return self;
    }
    // scikit-learn refuses a mixture with fewer rows than components. The test above leaves at
    // least three rows, enough for the three components CARF asks for; a larger n_components needs
    // a longer column.
    py::object mixture = qv::import_from("sklearn.mixture", "GaussianMixture")(
        "n_components"_a = self.attr("n_components"), "random_state"_a = self.attr("random_state"));
    self.attr("gmm") = mixture.attr("fit")(col);
    return self;
}

py::tuple normalizer_encode(qv::Args& a) {
    py::object self = a.self(), col = column_of(a["x"]);
    py::object x = col.attr("ravel")();
    py::object gmm = self.attr("gmm");
    if (gmm.is_none()) {
        py::object beta = np().attr("zeros")(py::len(x), "dtype"_a = "int64");
        return py::make_tuple(beta, (x - self.attr("mu_")) / self.attr("sigma_"));
    }
    // The mode is the component with the highest posterior probability for the value. That also
    // weighs the component's size and spread, so it need not be the one with the nearest mean.
    py::object beta = np().attr("argmax")(gmm.attr("predict_proba")(col), "axis"_a = 1).attr("astype")("int64");
    // For one feature means_ is k x 1 and covariances_ (in the default full form) k x 1 x 1, so
    // ravel gives one number per mode and indexing by beta gives one per row. With mean 10 and
    // variance 4, the value 13 becomes 3 / 2.000001, about 1.5.
    py::object mean = gmm.attr("means_").attr("ravel")()[beta];
    py::object spread = np().attr("sqrt")(gmm.attr("covariances_").attr("ravel")()[beta]) + py::float_(kSpreadFloor);
    return py::make_tuple(beta, (x - mean) / spread);
}

void build_mode_normalizer(qv::Module& m) {
    auto cls = m.cls("ModeNormalizer", py::tuple(),
                     "One continuous column as (mode index, value standardised within the mode) of a Gaussian "
                     "mixture; a constant column, or one of fewer than three distinct values, is standardised by "
                     "its own mean and deviation, all in mode 0.");
    cls.method("__init__", "self, n_components=3, random_state=0", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("n_components") = a["n_components"];
        self.attr("random_state") = a["random_state"];
        // Before fit these three values make encode return mode 0 and the values unchanged, (x -
        // 0) / 1.
        self.attr("gmm") = py::none();
        self.attr("mu_") = py::float_(0.0);
        self.attr("sigma_") = py::float_(1.0);
    });
    cls.method("fit", "self, x", normalizer_fit, "Learn the column's modes (or its mean and deviation); returns self.");
    cls.method("encode", "self, x", normalizer_encode,
               "(beta, alpha): int64 mode index (lowest on a tie) and float64 standardised value per value.");
    cls.build(m);
}

// ---- CARF: configuration and encoding ---------------------------------------

const char* const kCarfParams =
    "self, n_estimators=200, max_depth=12, min_samples_leaf=20, random_state=0, tbs_log_base=50.0, "
    "temperature=1.0, auc_stop=0.52, max_rounds=4, leaf_keep_top_p=0.98";

void carf_init(qv::Args& a) {
    py::object self = a.self();
    for (const char* name : {"n_estimators", "max_depth", "min_samples_leaf", "random_state", "tbs_log_base"})
        self.attr(name) = a[name];
    self.attr("temperature") = qv::as_float(a["temperature"]);
    for (const char* name : {"auc_stop", "max_rounds", "leaf_keep_top_p"}) self.attr(name) = a[name];
    self.attr("cat_cols") = py::list();
    self.attr("cont_cols") = py::list();
    self.attr("encoder") = py::none();
    self.attr("mode_norms") = py::dict();
    self.attr("disc_") = py::none();
    self.attr("leaf_probs_") = py::dict();
    self.attr("metric_history") = py::list();
}

// Categorical columns are read as text (astype(str)) when fitted and when
// encoded: a category is its text, so numbers treated as categories order as
// texts and a missing value is one more category.
void fit_encoders(qv::Args& a) {
    py::object self = a.self(), df = a["df"];
    py::tuple split(qv::import_from("quorvel.testsuite.utils.amif.utils", "split_columns")(df));
    py::list cats(split[0]), conts(split[1]);
    self.attr("cat_cols") = cats;
    self.attr("cont_cols") = conts;
    if (py::len(cats)) {
        // Known texts get codes from 0 upwards, so a text not seen in fitting gets -1, below all
        // of them, and scoring such a frame goes on instead of raising.
        py::object encoder = qv::import_from("sklearn.preprocessing", "OrdinalEncoder")(
            "handle_unknown"_a = "use_encoded_value", "unknown_value"_a = -1);
        self.attr("encoder") = encoder.attr("fit")(df[cats].attr("astype")("str"));
    } else {
        self.attr("encoder") = py::none();
    }
    py::dict norms;
    py::object normalizer = qv::import_from("quorvel.testsuite.utils.amif.carf", "ModeNormalizer");
    for (py::handle c : conts)
        norms[c] = normalizer("n_components"_a = 3, "random_state"_a = self.attr("random_state"))
                       .attr("fit")(df[c].attr("to_numpy")());
    self.attr("mode_norms") = norms;
}

// Codes of cat_cols, then (mode, value) per column of cont_cols, as one
// float64 matrix; an n x 0 matrix when there is neither.
py::tuple encode(qv::Args& a) {
    py::object self = a.self(), df = a["df"];
    py::list blocks;
    py::dict meta;
    // Columns are taken by label from the fitted lists, so their order in df does not matter and
    // extra ones are ignored, while a missing one raises. Two categorical and three continuous
    // columns give 2 + 3 * 2 = 8 matrix columns.
    py::list cats(self.attr("cat_cols"));
    if (py::len(cats)) blocks.append(self.attr("encoder").attr("transform")(df[cats].attr("astype")("str")));
    py::object norms = self.attr("mode_norms");
    for (py::handle c : py::list(self.attr("cont_cols"))) {
        py::tuple pair(qv::item(norms, c).attr("encode")(df[c].attr("to_numpy")()));
        meta[c] = pair;
        blocks.append(pair[0].attr("reshape")(-1, 1));
        blocks.append(pair[1].attr("reshape")(-1, 1));
    }
    py::object matrix = py::len(blocks) ? np().attr("hstack")(blocks).attr("astype")("float64")
                                        : np().attr("empty")(py::make_tuple(py::len(df), 0), "dtype"_a = "float64");
    return py::make_tuple(matrix, meta);
}

// ---- CARF: adversarial training ----------------------------------------------

py::object frequencies(py::handle column_text) {
    py::object counts = column_text.attr("value_counts")();
    return counts / counts.attr("sum")();
}

// Each column drawn on its own from the real marginals, from a generator
// seeded afresh: categorical texts with frequencies raised to 1/temperature,
// continuous values from the column's mixture (or its normal).
py::object baseline_sample(qv::Args& a) {
    py::object self = a.self(), df = a["df"], n = a["n"];
    // With an integer random_state each call on the same data repeats the same draws, so the
    // rounds of one fit share one baseline sample; the resampled real rows come from the separate
    // generator in carf_fit, which does move on.
    py::object rng = np().attr("random").attr("default_rng")(self.attr("random_state"));
    py::dict columns;
    py::list order;
    // Temperatures above 1 flatten the frequencies and those between 0 and 1 sharpen them: 0.8 and
    // 0.2 become about 0.67 and 0.33 at 2, and about 0.94 and 0.06 at 0.5.
    py::object power = py::float_(1.0) / self.attr("temperature");
    for (py::handle c : py::list(self.attr("cat_cols"))) {
        py::tuple unique(np().attr("unique")(df[c].attr("astype")("str").attr("to_numpy")(), "return_counts"_a = true));
        py::object counts = unique[1];
        py::object p = counts / counts.attr("sum")();
        p = np().attr("power")(p, power);
        p = p / p.attr("sum")();
        columns[c] = rng.attr("choice")(unique[0], "size"_a = n, "replace"_a = true, "p"_a = p);
        order.append(c);
    }
    py::object norms = self.attr("mode_norms");
    for (py::handle c : py::list(self.attr("cont_cols"))) {
        py::object mn = qv::item(norms, c), gmm = mn.attr("gmm");
        if (gmm.is_none()) {
            columns[c] = rng.attr("normal")(mn.attr("mu_"), mn.attr("sigma_"), "size"_a = n);
        } else {
            // A mode is drawn for each row by the mixture's weights, then a value from that mode's
            // normal, with the same floor on the spread as in encoding. `modes` has n entries, so
            // the final draw needs no size.
            py::object modes = rng.attr("choice")(gmm.attr("n_components"), "size"_a = n, "replace"_a = true,
                                                  "p"_a = gmm.attr("weights_"));
            py::object mean = gmm.attr("means_").attr("ravel")()[modes];
            py::object spread =
                np().attr("sqrt")(gmm.attr("covariances_").attr("ravel")()[modes]) + py::float_(kSpreadFloor);
            columns[c] = rng.attr("normal")(mean, spread);
        }
        order.append(c);
    }
    return pd().attr("DataFrame")(columns, "columns"_a = order);
}

// Rarity weights of the real rows, as draw probabilities: per categorical
// column ln(tbs_log_base + 1 / max(frequency of the row's text, 1e-12)),
// summed over the columns.
py::object rarity_weights(py::handle self, py::handle df) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(df));
    py::object w = np().attr("zeros")(n, "dtype"_a = "float64");
    for (py::handle c : py::list(self.attr("cat_cols"))) {
        py::object text = df[c].attr("astype")("str");
        py::object f = text.attr("map")(frequencies(text)).attr("fillna")(1.0 / static_cast<double>(n));
        f = np().attr("maximum")(f.attr("to_numpy")("dtype"_a = "float64"), 1e-12);
        // Despite its name the setting is a term inside the logarithm: at 50, a text of frequency
        // 0.5 weighs ln(52), about 3.95, and one of 0.01 weighs ln(150), about 5.01. A larger
        // value makes the weights more even.
        py::object base = self.attr("tbs_log_base");
        w = w + np().attr("log")(base + py::float_(1.0) / f);
    }
    // Without a categorical column the sum is 0, so carf_fit asks for weights only when there is
    // one.
    return w / w.attr("sum")();
}

// The discriminator's AUC on up to 2000 of its own training rows. Only the
// single-class refusal of roc_auc_score counts as chance (0.5); any other
// failure is a real fault and reaches the caller.
double round_auc(py::handle forest, py::handle rng, py::handle X_train, py::handle y_train) {
    const long rows = static_cast<long>(py::len(X_train));
    // Drawing without replacement cannot ask for more rows than there are, hence the minimum. The
    // generator belongs to carf_fit, so this draw also shifts the resample of the next round.
    py::object positions = rng.attr("choice")(rows, "size"_a = std::min(rows, kAucRows), "replace"_a = false);
    py::object proba = forest.attr("predict_proba")(X_train[positions]);
    // Column 1 of the probabilities belongs to class 1, the real rows, since scikit-learn sorts
    // the class labels.
    py::object positive = proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
    try {
        return qv::import_from("sklearn.metrics", "roc_auc_score")(y_train[positions], positive).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return 0.5;
    }
}

void check_temperature(py::handle self) {
    const double t = self.attr("temperature").cast<double>();
    if (t == 0.0 || !std::isfinite(t))
        qv::raise(PyExc_ValueError, "temperature must be a finite non-zero number (the categorical frequencies of "
                                    "the baseline sample are raised to 1/temperature); got " +
                                        py::repr(self.attr("temperature")).cast<std::string>() +
                                        ". Use e.g. CARF(temperature=1.0).");
}

py::object carf_fit(qv::Args& a) {
    py::object self = a.self();
    // Checked first, so a bad temperature leaves an earlier fit as it was.
    check_temperature(self);
    py::object df = qv::import_from("quorvel.testsuite.utils.amif.utils", "ensure_dataframe")(a["df"]);
    const long N = static_cast<long>(py::len(df));
    // The encoding is learned from the real rows once and stays fixed through the rounds, so real
    // and synthetic rows share one layout and scale.
    self.attr("_fit_encoders")(df);
    py::object X_real = py::tuple(self.attr("_encode")(df))[0];
    py::object rng = np().attr("random").attr("default_rng")(self.attr("random_state"));
    py::list history;
    self.attr("metric_history") = history;
    // Emptied in place before training: should a later step of this fit raise before new tables
    // are made, score_points refuses instead of using an old forest's tables with the new
    // encoding.
    self.attr("leaf_probs_").attr("clear")();
    const bool has_cats = py::len(self.attr("cat_cols")) > 0;
    py::object weights = has_cats ? rarity_weights(self, df) : py::none();
    const long rounds = self.attr("max_rounds").cast<long>();
    for (long r = 0; r < rounds; ++r) {
        py::object X_syn_df = self.attr("_baseline_sample")(df, "n"_a = std::min(N, kBaselineRows));
        py::object X_plus = py::tuple(self.attr("_encode")(X_syn_df))[0];
        if (has_cats) {
            // Real rows with rare categorical values are drawn more often and get the label 0,
            // while the same rows also stand in X_real with the label 1.
            py::object drawn = rng.attr("choice")(N, "size"_a = std::min(N, kTiltedRows), "replace"_a = true,
                                                  "p"_a = weights);
            X_plus = np().attr("vstack")(py::make_tuple(X_plus, X_real[drawn]));
        }
        py::object X_train = np().attr("vstack")(py::make_tuple(X_real, X_plus));
        py::object y_train = np().attr("concatenate")(py::make_tuple(np().attr("ones")(N, "dtype"_a = "int64"),
                                                                     np().attr("zeros")(py::len(X_plus), "dtype"_a = "int64")));
        py::object forest = qv::import_from("sklearn.ensemble", "ExtraTreesClassifier")(
            "n_estimators"_a = self.attr("n_estimators"), "max_depth"_a = self.attr("max_depth"),
            "min_samples_leaf"_a = self.attr("min_samples_leaf"), "random_state"_a = self.attr("random_state"),
            "criterion"_a = "entropy", "n_jobs"_a = -1);
        forest.attr("fit")(X_train, y_train);
        // Has to be set before _compute_leaf_probs, which reads the trees from it. The last
        // round's forest is the one kept, even where an earlier round had a lower AUC.
        self.attr("disc_") = forest;
        const double auc = round_auc(forest, rng, X_train, y_train);
        py::dict record;
        record["round"] = py::int_(r);
        record["auc"] = py::float_(auc);
        history.append(record);
        // The real rows alone are passed, so the synthetic ones do not enter the leaf shares. The
        // call stands before the stop test so that the forest of the final round gets its table
        // too.
        self.attr("_compute_leaf_probs")(X_real);
        // At the default of 0.52 an AUC of 0.51 ends the training. With max_rounds below 1 the
        // loop never runs, leaf_probs_ stays empty and scoring raises.
        if (auc <= self.attr("auc_stop").cast<double>()) break;
    }
    return self;
}

// ---- CARF: leaf probabilities and scores ---------------------------------------

void carf_compute_leaf_probs(qv::Args& a) {
    py::object self = a.self();
    tables::compute(self.attr("leaf_probs_"), self.attr("disc_").attr("estimators_"), a["X"]);
}

py::object carf_score_points(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    if (self.attr("disc_").is_none() || !qv::truthy(self.attr("leaf_probs_")))
        qv::raise(PyExc_RuntimeError, "Fit CARF before scoring.");
    const py::ssize_t rows = py::tuple(np().attr("shape")(X))[0].cast<py::ssize_t>();
    return tables::score(self.attr("leaf_probs_"), self.attr("disc_").attr("estimators_"), X, rows);
}

py::object carf_score_dataframe(qv::Args& a) {
    py::object self = a.self();
    // Before fit both column lists are empty, so this yields a matrix without columns and the
    // refusal comes from score_points.
    py::tuple pair(self.attr("_encode")(a["df"]));
    return self.attr("score_points")(pair[0]);
}

void build_carf(qv::Module& m) {
    auto cls = m.cls("CARF", py::tuple(),
                     "Own adversarial random forest geometry scorer: fit(df) trains an extremely randomised "
                     "forest against column-wise baseline samples (rounds until its AUC is at most auc_stop); "
                     "score_dataframe(df) gives the mean over the trees of -ln(max(share of the real rows in the "
                     "row's leaf, 1e-12)). temperature must not be 0; leaf_keep_top_p is stored and unused.");
    // The registered names must stay as they are, since carf_fit and carf_score_dataframe call
    // these steps through self by name; a Python subclass can replace a step that way.
    cls.method("__init__", kCarfParams, carf_init);
    cls.method("_fit_encoders", "self, df", fit_encoders);
    cls.method("_encode", "self, df", encode);
    cls.method("_baseline_sample", "self, df, n", baseline_sample);
    // An exception to the calls by name: carf_fit uses the C++ function directly, so overriding
    // this method does not change the training.
    cls.method("_rarity_weights", "self, df", [](qv::Args& a) { return rarity_weights(a.self(), a["df"]); },
               "Draw probabilities of the real rows for the resample tilted towards rare categorical values.");
    cls.method("fit", "self, df", carf_fit, "Train on df (anything ensure_dataframe accepts); returns self.");
    cls.method("_compute_leaf_probs", "self, X", carf_compute_leaf_probs);
    cls.method("score_points", "self, X", carf_score_points,
               "One float64 score per row of an encoded matrix. Raises RuntimeError before fit.");
    cls.method("score_dataframe", "self, df", carf_score_dataframe,
               "score_points of the encoded frame df (the fitted columns, in any order).");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.utils.amif.carf") {
    m.doc("The mode normaliser and the CARF geometry scorer.");
    build_mode_normalizer(m);
    build_carf(m);
}

}  // namespace quorvel::testsuite::utils::amif::carf
