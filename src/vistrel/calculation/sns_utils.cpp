// Bivariate kernel-density contours: plot data, hue mapping, the density
// estimator and the contour plotter behind the two-dimensional density chart.
#include "prelude.hpp"

#include "native/kde2d.hpp"
#include "runtime/imports.hpp"

#include <memory>
#include <stdexcept>

namespace vistrel::calculation::sns_utils {

namespace {

// Estimates a two-dimensional Gaussian kernel density for each hue group and draws it as contours
// on matplotlib axes. kdeplot gathers the inputs into a _DistributionPlotter, maps hue to colours,
// attaches the axes with their scales, and then calls plot_bivariate_density. That method fits KDE
// on the values as the axis scales transform them, turns probability levels into density heights,
// and draws in a second pass over the same groups. Attaching has to come before the transformed
// data is first read, since that data is cached on the plotter. Several helpers are looked up on
// the module object at call time.
constexpr qv::ThisModule self_module{"vistrel.calculation.sns_utils"};

using qv::np;
using qv::pd;
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

void warn(const std::string& text, int stacklevel = 1) {
    qv::import("warnings").attr("warn")(text, py::handle(PyExc_UserWarning), "stacklevel"_a = stacklevel);
}

// `first, second = value`, with Python's errors.
std::pair<py::object, py::object> unpack2(py::handle value) {
    py::iterator it = py::iter(value);  // TypeError when not iterable
    std::vector<py::object> items;
    for (; it != py::iterator::sentinel(); ++it) {
        items.push_back(py::reinterpret_borrow<py::object>(*it));
        if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    }
    if (items.size() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

// ---------------------------------------------------------------- PlotData

py::object assign_variables_table(py::handle variables) {
    // A variable that is None or has length 0 gets no entry in any of the three results, so
    // testing for its key is the way to ask whether it was given. The values become columns of one
    // DataFrame: Series are aligned on their index, while arrays and lists must agree in length.
    py::dict plot_data, names, ids;
    for (auto item : py::reinterpret_borrow<py::dict>(variables)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object val = py::reinterpret_borrow<py::object>(item.second);
        if (val.is_none()) continue;
        if (py::hasattr(val, "__len__") && py::len(val) == 0) continue;
        plot_data[key] = val;
        if (py::hasattr(val, "name")) {
            py::str name = py::str(val.attr("name"));
            names[key] = name;
            ids[key] = name;
        } else {
            names[key] = py::none();
            // Without a name the object's address stands for its identity, as id() does in
            // CPython, and it tells values apart only while they are alive.
            ids[key] = py::int_(reinterpret_cast<std::uintptr_t>(val.ptr()));
        }
    }
    py::object frame = pd().attr("DataFrame")(plot_data);
    return py::make_tuple(frame, names, ids);
}

// ----------------------------------------------------------- VectorPlotter

py::object comp_data(py::object self) {
    // Before _attach there are no scales to apply, so the raw table is returned and not cached.
    // After it, the first read fixes the result: later changes to the axis scales or plot_data do
    // not reach it.
    if (!py::hasattr(self, "ax")) return self.attr("plot_data");
    if (py::hasattr(self, "_comp_data")) return self.attr("_comp_data");
    py::object numpy = np(), pandas = pd();
    py::object plot_data = self.attr("plot_data");
    py::list xy;
    xy.append("x");
    xy.append("y");
    py::object comp = plot_data.attr("copy")("deep"_a = false).attr("drop")(xy, "axis"_a = 1, "errors"_a = "ignore");
    py::object variables = self.attr("variables");
    py::list infs;
    infs.append(numpy.attr("inf"));
    infs.append(-numpy.attr("inf"));
    // Each column is inserted at position 0, so taking y first leaves x in front.
    for (const char* var : {"y", "x"}) {
        if (!variables.contains(py::str(var))) continue;
        py::list parts;
        py::object column = plot_data[py::str(var)];
        py::object grouped = column.attr("groupby")(self.attr("converters")[py::str(var)], "sort"_a = false);
        for (py::handle group : grouped) {
            py::object converter = group[py::int_(0)], orig = group[py::int_(1)];
            // Infinite values are turned into missing ones and dropped. Their rows come back as
            // NaN when insert aligns col with the index of comp, and iter_data then removes them
            // when dropna is set.
            orig = orig.attr("mask")(orig.attr("isin")(infs), numpy.attr("nan")).attr("dropna")();
            py::object values = converter.attr("convert_units")(orig);
            values = pandas.attr("to_numeric")(values).attr("astype")("float");
            // The density is estimated in the space the axis draws in: on a base-10 log axis the
            // value 100 becomes 2, while a linear axis leaves the numbers unchanged.
            py::object transform = converter.attr("get_transform")().attr("transform");
            parts.append(pandas.attr("Series")(transform(values), orig.attr("index"), "name"_a = orig.attr("name")));
        }
        // concat raises on an empty list, which is what a column without rows gives, so an empty
        // float Series takes its place.
        py::object col =
            py::len(parts) ? pandas.attr("concat")(parts) : pandas.attr("Series")("dtype"_a = "float", "name"_a = var);
        comp.attr("insert")(0, var, col);
    }
    self.attr("_comp_data") = comp;
    return comp;
}

// Each read copies the levels of a mapping attribute such as _hue_map into the stored dict and
// returns that same dict, so a mapping replaced by map_hue shows up at the next read. Callers that
// change the result have to copy it first, as iter_data does.
py::object var_levels(py::object self) {
    py::object levels = self.attr("_var_levels");
    for (py::handle var : self.attr("variables")) {
        std::string map_name = "_" + py::str(var).cast<std::string>() + "_map";
        if (py::hasattr(self, map_name.c_str())) levels[var] = self.attr(map_name.c_str()).attr("levels");
    }
    return levels;
}

// Ties the plotter to one axes object in a fixed order: check the variable types, give each row
// its axis and let the axis learn the units, then set the log scales. Setting facets to None makes
// _get_axes use ax for groups without row or col. A failed type check raises after ax and facets
// are already set.
void attach(qv::Args& a) {
    py::object self = a.self(), obj = a["obj"], allowed = a["allowed_types"], log_scale = a["log_scale"];
    self.attr("ax") = obj;
    self.attr("facets") = py::none();
    py::object variables = self.attr("variables"), var_types = self.attr("var_types");
    std::vector<std::string> axis_vars;
    for (const char* v : {"x", "y"})
        if (variables.contains(py::str(v))) axis_vars.emplace_back(v);
    if (allowed.is_none()) {
        py::list l;
        for (const char* t : {"numeric", "datetime", "categorical"}) l.append(t);
        allowed = l;
    } else if (py::isinstance<py::str>(allowed)) {
        py::list l;
        l.append(allowed);
        allowed = l;
    }
    for (const auto& var : axis_vars) {
        py::object type = var_types[py::str(var)];
        if (!allowed.contains(type))
            throw py::type_error("The " + var + " variable is " + py::str(type).cast<std::string>() + ", but one of " +
                                 py::str(allowed).cast<std::string>() + " is required");
    }
    py::dict converters;
    self.attr("converters") = converters;
    py::object plot_data = self.attr("plot_data");
    for (const auto& var : axis_vars) {
        py::object axis = obj.attr((var + "axis").c_str());
        py::object conv =
            pd().attr("Series")("index"_a = plot_data.attr("index"), "name"_a = var, "dtype"_a = "object");
        conv.attr("loc")[all()] = axis;
        converters[py::str(var)] = conv;
        py::object grouped = plot_data[py::str(var)].attr("groupby")(conv, "sort"_a = false);
        // The axis picks its unit converter from the data it is shown, so this has to happen
        // before comp_data calls convert_units.
        for (py::handle group : grouped) group[py::int_(0)].attr("update_units")(group[py::int_(1)]);
    }
    py::object scalex = py::bool_(false), scaley = py::bool_(false);
    if (!log_scale.is_none()) {
        try {
            // log_scale is either a pair for x and y or one value for both. A single value such as
            // True or 2 is not iterable, and the TypeError from that selects the second form; a
            // sequence of the wrong length raises ValueError, which passes through.
            std::tie(scalex, scaley) = unpack2(log_scale);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            auto numeric = [&](const char* v) { return var_types.attr("get")(v).equal(py::str("numeric")); };
            scalex = numeric("x") ? log_scale : py::object(py::bool_(false));
            scaley = numeric("y") ? log_scale : py::object(py::bool_(false));
        }
    }
    for (auto [axis, scale] : {std::pair<const char*, py::object>{"x", scalex}, {"y", scaley}}) {
        if (!py::bool_(scale)) continue;
        py::object set_scale = obj.attr((std::string("set_") + axis + "scale").c_str());
        // Identity with True selects matplotlib's default base, while another truthy value is the
        // base itself: (True, 2) makes x base 10 and y base 2. False, None and 0 leave the axis as
        // it is.
        if (scale.is(py::bool_(true)))
            set_scale("log", "nonpositive"_a = "mask");
        else
            set_scale("log", "base"_a = scale, "nonpositive"_a = "mask");
    }
}

// Groups the table and yields (sub_vars, rows) pairs, one per combination of levels that has rows
// unless allow_empty asks for the others too. The arguments are copied into a shared State because
// Args refers to slots of the running call, while the step runs later; copies of the step share
// one position. The plotter's variables, levels and data are read at the first step, not at the
// call.
qv::GeneratorStep iter_data(qv::Args& a) {
    struct State {
        py::object self, grouping, from_comp, by_facet, allow_empty, dropna, reverse;
        bool started = false;
        py::object data, grouped;
        py::list grouping_vars;
        std::vector<py::tuple> keys;
        std::size_t next = 0;
    };
    auto st = std::make_shared<State>();
    st->self = a.self();
    st->grouping = a["grouping_vars"];
    st->reverse = a["reverse"];
    st->from_comp = a["from_comp_data"];
    st->by_facet = a["by_facet"];
    st->allow_empty = a["allow_empty"];
    st->dropna = a["dropna"];
    return [st](py::handle) -> std::optional<py::object> {
        py::object self = st->self;
        if (!st->started) {
            st->started = true;
            py::object g = st->grouping;
            py::list vars;
            if (g.is_none()) {
            } else if (py::isinstance<py::str>(g))
                vars.append(g);
            else if (py::isinstance<py::tuple>(g))
                vars = py::list(g);
            else
                vars = py::reinterpret_borrow<py::list>(g);
            py::object variables = self.attr("variables");
            if (py::bool_(st->by_facet))
                for (const char* f : {"col", "row"})
                    if (variables.contains(py::str(f)) && !vars.contains(py::str(f))) vars.append(f);
            for (py::handle v : vars)
                if (variables.contains(v)) st->grouping_vars.append(v);
            bool from_comp = py::bool_(st->from_comp);
            py::object data = from_comp ? self.attr("comp_data") : self.attr("plot_data");
            if (py::bool_(st->dropna)) data = data.attr("dropna")();
            st->data = data;
            // Copied because the axis levels are transformed below, and var_levels returns the
            // plotter's own dict.
            py::dict levels = qv::dict_copy(self.attr("var_levels"));
            if (from_comp) {
                for (const char* axis : {"x", "y"}) {
                    if (!st->grouping_vars.contains(py::str(axis)) || !levels.contains(axis)) continue;
                    py::object conv = self.attr("converters")[py::str(axis)].attr("iloc")[py::int_(0)];
                    // comp_data holds transformed values, so x and y levels need the same
                    // conversion to match its group keys: on a base-10 log axis level 100 has to
                    // become 2.
                    py::object lv = conv.attr("convert_units")(levels[py::str(axis)]);
                    levels[py::str(axis)] = conv.attr("get_transform")().attr("transform")(lv);
                }
            }
            // Without grouping variables the whole table is the one item, yielded even when it has
            // no rows. keys stays empty, so the next step ends the generator.
            if (py::len(st->grouping_vars) == 0) {
                st->keys.clear();
                return py::make_tuple(py::dict(), data.attr("copy")());
            }
            st->grouped =
                data.attr("groupby")(st->grouping_vars, "sort"_a = false, "as_index"_a = false, "observed"_a = false);
            py::list lists;
            for (py::handle v : st->grouping_vars) {
                py::object l = levels.attr("get")(v);
                lists.append(l.is_none() ? py::list() : py::list(l));
            }
            py::object product = qv::import("itertools").attr("product");
            // The product walks the last variable fastest: levels a, b and 1, 2 give (a, 1), (a,
            // 2), (b, 1), (b, 2). Groups therefore follow the level order, not the order of the
            // rows.
            for (py::handle key : product(*lists)) st->keys.push_back(py::reinterpret_borrow<py::tuple>(key));
            if (py::bool_(st->reverse)) std::reverse(st->keys.begin(), st->keys.end());
        }
        // pandas before 2.2.0 expects a bare value rather than a 1-tuple as the key when grouping
        // by a single variable.
        bool single_old =
            py::len(st->grouping_vars) == 1 && self_module().attr("_version_predates")(pd(), "2.2.0").cast<bool>();
        while (st->next < st->keys.size()) {
            py::tuple key = st->keys[st->next++];
            py::object gkey = single_old ? py::object(key[0]) : py::object(key);
            py::object sub;
            try {
                sub = st->grouped.attr("get_group")(gkey);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyError)) throw;
                // A combination of levels that no row has raises KeyError; an empty selection
                // keeps the columns, so a caller with allow_empty gets a frame of the usual
                // layout.
                sub = st->data.attr("loc")[py::list()];
            }
            if (py::len(sub) == 0 && !py::bool_(st->allow_empty)) continue;
            py::dict sub_vars;
            for (std::size_t k = 0; k < py::len(st->grouping_vars); ++k) sub_vars[st->grouping_vars[k]] = key[k];
            return py::make_tuple(sub_vars, sub.attr("copy")());
        }
        return std::nullopt;
    };
}

// Picks the axes by facet: the key is (row, col) when both are set, otherwise the one value that
// is. Without either, the attached ax is used, or the single axes of facets when ax is None.
py::object get_axes(qv::Args& a) {
    py::object self = a.self(), sub_vars = a["sub_vars"];
    py::object row = sub_vars.attr("get")("row"), col = sub_vars.attr("get")("col");
    if (!row.is_none() && !col.is_none()) return self.attr("facets").attr("axes_dict")[py::make_tuple(row, col)];
    if (!row.is_none()) return self.attr("facets").attr("axes_dict")[row];
    if (!col.is_none()) return self.attr("facets").attr("axes_dict")[col];
    if (self.attr("ax").is_none()) return self.attr("facets").attr("ax");
    return self.attr("ax");
}

// ------------------------------------------------------------ Hue mapping

py::object get_color_cycle() {
    // Falls back to one dark grey when the style's property cycle sets no colours, for instance
    // one made of line styles alone, so callers get at least one entry.
    py::object cycler = qv::import_from("matplotlib", "rcParams")["axes.prop_cycle"];
    if (cycler.attr("keys").contains(py::str("color"))) return cycler.attr("by_key")()["color"];
    py::list l;
    l.append(".15");
    return l;
}

py::object color_palette(py::object palette, py::object n_colors, bool as_cmap) {
    py::object colors;
    if (palette.is_none()) {
        colors = self_module().attr("get_color_cycle")();
        if (n_colors.is_none()) n_colors = py::int_(py::len(colors));
    } else if (!py::isinstance<py::str>(palette)) {
        colors = palette;
        if (n_colors.is_none()) n_colors = py::int_(py::len(palette));
    } else {
        colors = self_module().attr("SEABORN_PALETTES")["colorblind"];
        if (n_colors.is_none()) n_colors = self_module().attr("QUAL_PALETTE_SIZES").attr("get")("colorblind", 6);
    }
    // The colour list is returned whole here, without applying n_colors; plot_bivariate_density
    // wraps it in a ListedColormap.
    if (as_cmap) return colors;
    // Colours repeat once the list runs out: 12 colours from a list of 10 end with the first two
    // again. operator.index refuses a float count such as 3.0 with TypeError.
    py::object cycle = qv::import("itertools").attr("cycle")(colors);
    const long long n = py::cast<long long>(qv::import("operator").attr("index")(n_colors));
    py::list out;
    py::object next = qv::import("builtins").attr("next");
    for (long long k = 0; k < n; ++k) out.append(next(cycle));
    return out;
}

// A given order is taken as it stands, including values that do not occur in the data. Otherwise a
// categorical's own category order is used, and for other data the order of first appearance
// without missing values: b, a, NaN, b gives b, a.
py::object categorical_order(py::object vector, py::object order) {
    if (!order.is_none()) return py::list(order);
    py::object values;
    if (py::hasattr(vector, "categories"))
        values = vector.attr("categories");
    else {
        try {
            values = vector.attr("cat").attr("categories");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
            values = pd().attr("Series")(vector).attr("unique")();
        }
    }
    py::object notnull = pd().attr("notnull");
    py::list out;
    for (py::handle v : values)
        if (py::bool_(notnull(v))) out.append(v);
    return out;
}

// ------------------------------------------------------------------ KDE

py::object kde_fit(py::object self, py::object fit_data, py::object weights) {
    py::object cls = qv::import_from("scipy.stats", "gaussian_kde");
    py::object kde = weights.is_none() ? cls(fit_data, "bw_method"_a = self.attr("bw_method"))
                                       : cls(fit_data, "bw_method"_a = self.attr("bw_method"), "weights"_a = weights);
    // scipy first derives the factor from bw_method, and bw_adjust then scales it. Under Scott's
    // rule with 64 unweighted points in two dimensions the factor is 64^(-1/6) = 0.5, so
    // bw_adjust=2 makes it 1. Resetting the bandwidth also recomputes the covariance that the grid
    // and the native kernel read.
    kde.attr("set_bandwidth")(kde.attr("factor") * self.attr("bw_adjust"));
    return kde;
}

py::array_t<double> as_doubles(py::handle obj) {
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
}

// The fitted estimate on the mesh of grid1 (columns) by grid2 (rows), summed
// in the native kernel with the estimate's own covariance and weights.
py::object kde_on_grid(py::object kde, py::object grid1, py::object grid2) {
    if (kde.attr("d").cast<long long>() != 2) {
        py::tuple mesh = np().attr("meshgrid")(grid1, grid2);
        py::object pts = np().attr("stack")(py::make_tuple(mesh[0].attr("ravel")(), mesh[1].attr("ravel")()));
        return kde(pts).attr("reshape")(mesh[0].attr("shape"));
    }
    auto data = as_doubles(kde.attr("dataset"));
    auto w = as_doubles(kde.attr("weights"));
    auto cov = as_doubles(kde.attr("covariance"));
    auto g1 = as_doubles(grid1), g2 = as_doubles(grid2);
    const std::size_t n = std::size_t(data.shape(1)), nx = std::size_t(g1.size()), ny = std::size_t(g2.size());
    if (std::size_t(w.size()) != n) throw py::value_error("kernel weights do not match the data");
    py::array_t<double> out({ny, nx});
    // dataset has shape (2, n) in row order, so the x values fill the first n doubles and the y
    // values start at xs + n. This relies on as_doubles giving a C-contiguous array.
    const double* xs = data.data();
    // The 2 by 2 covariance is read as c[0] for the x variance, c[1] for the shared term and c[3]
    // for the y variance; c[2] equals c[1] by symmetry.
    const double* c = cov.data();
    double* o = out.mutable_data();
    try {
        // The sum can be long, so other Python threads may run meanwhile. Nothing inside this
        // scope may call into Python; the arrays stay alive through the local variables.
        py::gil_scoped_release unlocked;
        qv::native::kde2d_grid(xs, xs + n, w.data(), n, c[0], c[1], c[3], g1.data(), nx, g2.data(), ny, o);
    } catch (const std::invalid_argument& e) {
        // The GIL is held again here, as leaving the try block ended the release.
        // plot_bivariate_density treats LinAlgError as a singular group, so input the kernel
        // rejects skips that group instead of ending the plot.
        qv::raise(np().attr("linalg").attr("LinAlgError"), e.what());
    }
    return out;
}

// ----------------------------------------------------- _DistributionPlotter

py::object quantile_to_level(py::object data, py::object quantile) {
    // Finds the density height whose contour encloses at least 1 - quantile of the mass. For
    // values 4, 3, 2, 1 the running shares are 0.4, 0.7, 0.9 and 1; quantile 0.2 looks for 0.8,
    // lands on index 2 and returns height 2. Several densities can be passed as a list, provided
    // their grids have equal shape.
    py::object numpy = np();
    py::object isoprop = numpy.attr("asarray")(quantile);
    py::object values = numpy.attr("ravel")(data);
    py::object sorted = numpy.attr("sort")(values)[py::slice(py::none(), py::none(), py::int_(-1))];
    py::object normalized = numpy.attr("cumsum")(sorted) / values.attr("sum")();
    py::object idx = numpy.attr("searchsorted")(normalized, py::int_(1) - isoprop);
    // Rounding can leave the last running share just under 1, and searchsorted then returns an
    // index past the end; clip brings it back to the lowest density.
    return numpy.attr("take")(sorted, idx, "mode"_a = "clip");
}

// Works in two passes over the hue groups. The first fits a density per group and stores it with
// its grid under the group's key. The levels are computed in between, because a common norm needs
// all densities at once. The second pass draws, and skips a group that has no stored density.
void plot_bivariate_density(qv::Args& a) {
    py::object self = a.self(), numpy = np();
    py::dict contour_kws = qv::dict_copy(a["contour_kws"]);
    py::object estimator = self_module().attr("KDE")(**a["estimate_kws"]);
    py::object variables = self.attr("variables");
    py::object common_norm = a["common_norm"];
    bool other = false;
    for (py::handle v : variables) {
        std::string s = py::str(v);
        if (s != "x" && s != "y") other = true;
    }
    // With x and y as the sole variables there is one density and no other group to share the norm
    // with. weights counts as a further variable here, and so leaves common_norm as passed.
    if (!other) common_norm = py::bool_(false);
    const bool common = py::bool_(common_norm);
    const long long total = py::len(self.attr("plot_data").attr("dropna")());
    const bool has_weights = variables.contains(py::str("weights"));
    py::object isclose = qv::import("math").attr("isclose");
    py::object linalg_error = numpy.attr("linalg").attr("LinAlgError");

    py::dict densities, supports;
    py::list xy;
    xy.append("x");
    xy.append("y");
    for (py::handle item : self.attr("iter_data")("hue", "from_comp_data"_a = true)) {
        py::dict sub_vars = item[py::int_(0)];
        py::object sub_data = item[py::int_(1)];
        // The group's (name, value) pairs form a hashable key, such as (('hue', 'a'),), or an
        // empty tuple without hue. Both passes must build it the same way.
        py::object key = py::tuple(sub_vars.attr("items")());
        py::object obs = sub_data[xy];
        // A single row has no sample variance and gives NaN; fillna turns it into 0, so such a
        // group counts as singular.
        py::object min_variance = obs.attr("var")().attr("fillna")(0).attr("min")();
        py::object weights = has_weights ? py::object(sub_data["weights"]) : py::object(py::none());
        // With abs_tol at 0 the relative tolerance cannot make a nonzero value close to 0, so just
        // an exact 0 is caught: data with variance 1e-12 still goes to the estimator.
        bool singular = isclose(min_variance, 0, "rel_tol"_a = 1e-9, "abs_tol"_a = 0.0).cast<bool>();
        py::object density, support;
        if (!singular) {
            try {
                py::tuple r = estimator(obs["x"], obs["y"], "weights"_a = weights);
                density = r[0];
                support = r[1];
            } catch (py::error_already_set& e) {
                // Perfectly correlated x and y have nonzero variances but a singular covariance,
                // which shows up as LinAlgError from the estimator; other errors pass through.
                if (!e.matches(linalg_error)) throw;
                singular = true;
            }
        }
        if (singular) {
            // Level 1 is the code that called kdeplot: no Python frame lies in between.
            if (py::bool_(a["warn_singular"]))
                warn(
                    "KDE cannot be estimated (0 variance or perfect covariance). "
                    "Pass `warn_singular=False` to disable this warning.");
            continue;
        }
        py::object ax = self.attr("_get_axes")(sub_vars);
        py::object inv_x = self_module().attr("_get_transform_functions")(ax, "x")[py::int_(1)];
        py::object inv_y = self_module().attr("_get_transform_functions")(ax, "y")[py::int_(1)];
        // The grid was laid out in transformed space, but contour takes data coordinates and
        // applies the axis scale itself, so it is mapped back: 2 on a base-10 log axis becomes
        // 100.
        support = py::make_tuple(inv_x(support[py::int_(0)]), inv_y(support[py::int_(1)]));
        // Scales the array by the group's share of the complete rows, so 30 of 120 multiply the
        // density by 0.25. The result of __imul__ is discarded, so density must be an array that
        // changes in place.
        if (common) density.attr("__imul__")(py::float_(double(py::len(sub_data)) / double(total)));
        densities[key] = density;
        supports[key] = support;
    }

    py::object thresh = a["thresh"], levels = a["levels"];
    if (thresh.is_none()) thresh = py::int_(0);
    if (py::isinstance(levels, qv::import_from("numbers", "Number"))) {
        // A count is spread evenly from thresh to 1: levels=10 and thresh=0.05 give 0.05, then
        // steps of about 0.106, up to 1. These are shares of probability mass, not density
        // heights, which is why explicit levels must lie in [0, 1] too.
        levels = numpy.attr("linspace")(thresh, 1, levels);
    } else {
        py::object lo = qv::import("builtins").attr("min")(levels), hi = qv::import("builtins").attr("max")(levels);
        if (py::bool_(lo < py::int_(0)) || py::bool_(hi > py::int_(1)))
            throw py::value_error("levels must be in [0, 1]");
    }
    py::dict draw_levels;
    if (py::len(densities)) {
        if (common) {
            // Under a common norm all groups are cut at the same heights, taken from the pooled
            // densities, so a small group may show fewer contours; otherwise each group gets
            // heights from its own mass.
            py::object pooled = quantile_to_level(py::list(densities.attr("values")()), levels);
            for (auto kv : densities) draw_levels[kv.first] = pooled;
        } else {
            for (auto kv : densities) draw_levels[kv.first] = self.attr("_quantile_to_level")(kv.second, levels);
        }
    }

    const bool hue = variables.contains(py::str("hue"));
    if (hue) {
        // The drawing loop sets colors for each group from the hue mapping, so values given by the
        // caller are removed here; contour does not accept colors and cmap together.
        for (const char* param : {"cmap", "colors"}) {
            if (!contour_kws.contains(param)) continue;
            warn(std::string(param) + " parameter ignored when using hue mapping.");
            contour_kws.attr("pop")(param);
        }
    } else {
        if (!contour_kws.contains("cmap") && !contour_kws.contains("colors")) {
            py::list c;
            c.append(a["color"]);
            contour_kws["colors"] = c;
        }
        py::object cmap = contour_kws.attr("pop")("cmap", py::none());
        if (py::isinstance<py::str>(cmap)) {
            // The named palette's colours, as a colormap the contour routine accepts.
            cmap = qv::import_from("matplotlib.colors",
                                   "ListedColormap")(self_module().attr("color_palette")(cmap, "as_cmap"_a = true));
        }
        if (!cmap.is_none()) contour_kws["cmap"] = cmap;
    }

    py::list drawn;
    // The raw table serves here because just the keys and the level order matter; hue is not
    // transformed, so the keys equal those of the first pass.
    for (py::handle item : self.attr("iter_data")("hue")) {
        py::dict sub_vars = item[py::int_(0)];
        if (sub_vars.contains("hue")) {
            py::list c;
            c.append(self.attr("_hue_map")(sub_vars["hue"]));
            contour_kws["colors"] = c;
        }
        py::object ax = self.attr("_get_axes")(sub_vars);
        py::object key = py::tuple(sub_vars.attr("items")());
        if (!densities.contains(key)) continue;
        py::tuple support = supports[key];
        if (contour_kws.contains("label")) contour_kws.attr("pop")("label");
        py::object cset =
            ax.attr("contour")(support[0], support[1], densities[key], "levels"_a = draw_levels[key], **contour_kws);
        if (sub_vars.contains("hue")) drawn.append(sub_vars["hue"]);
        if (py::bool_(a["cbar"])) {
            py::object cbar_kws = a["cbar_kws"];
            if (cbar_kws.is_none()) cbar_kws = py::dict();
            ax.attr("figure").attr("colorbar")(cset, a["cbar_ax"], ax, **cbar_kws);
        }
    }

    if (hue && py::bool_(a["legend"])) {
        // A line without points is the legend handle; partial fixes its two empty coordinate
        // lists, so _add_legend can call it with keywords alone.
        py::object artist = qv::import("functools")
                                .attr("partial")(qv::import_from("matplotlib.lines", "Line2D"), py::list(), py::list());
        // Only the levels that were drawn: the i-th entry names the i-th contour set.
        self.attr("_add_legend")(self.attr("ax"), artist, false, false, "layer", 1, py::dict(), py::dict(),
                                 "levels"_a = drawn);
    }
}

// The typing aliases of the plotting signatures.
void define_type_aliases(qv::Module& m) {
    py::handle typing = qv::import("typing");
    py::handle dt = qv::import("datetime");
    py::object pandas = pd(), numpy = np();
    py::object Union = typing.attr("Union");
    py::object column_name = Union[py::make_tuple(
        qv::import("builtins").attr("str"), qv::import("builtins").attr("bytes"), dt.attr("date"), dt.attr("datetime"),
        dt.attr("timedelta"), qv::import("builtins").attr("bool"), qv::import("builtins").attr("complex"),
        pandas.attr("Timestamp"), pandas.attr("Timedelta"))];
    py::object vector = Union[py::make_tuple(pandas.attr("Series"), pandas.attr("Index"), numpy.attr("ndarray"))];
    py::object data_source =
        Union[py::make_tuple(typing.attr("Any"), qv::import_from("collections.abc", "Mapping"), py::none())];
    py::object variable_spec = Union[py::make_tuple(column_name, vector, py::none())];
    m.set("ColumnName", column_name);
    m.set("Vector", vector);
    m.set("DataSource", data_source);
    m.set("VariableSpec", variable_spec);
}

void define_plot_data(qv::Module& m) {
    auto plot_data =
        m.cls("PlotData", py::tuple(), "Data table with plot variable schema and mapping to original names.");
    plot_data.method("__init__", "self, data: DataSource, variables: dict[str, VariableSpec]", [](qv::Args& a) {
        py::object self = a.self();
        py::tuple r = self.attr("_assign_variables")(py::none(), a["variables"]);
        self.attr("frame") = r[0];
        self.attr("names") = r[1];
        self.attr("ids") = r[2];
        self.attr("frames") = py::dict();
        self.attr("source_data") = py::none();
        self.attr("source_vars") = a["variables"];
    });
    plot_data.method("__contains__", "self, key: str -> bool",
                     [](qv::Args& a) { return py::bool_(a.self().attr("frame").contains(a["key"])); });
    plot_data.method("_assign_variables", "self, data, variables",
                     [](qv::Args& a) { return assign_variables_table(a["variables"]); });
    plot_data.build(m);
}

void define_vector_plotter(qv::Module& m) {
    auto vp = m.cls("VectorPlotter", py::tuple(), "Base class for objects underlying *plot functions.");
    vp.method("__init__", "self, data=None, variables={}", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("_var_levels") = py::dict();
        self.attr("assign_variables")(a["data"], a["variables"]);
        // The keys decide, not the values: kdeplot passes a hue entry even when it is None, so
        // map_hue runs and _hue_map exists, with no levels unless an order is given.
        for (const char* var : {"hue", "size", "style"})
            if (a["variables"].contains(py::str(var))) self.attr((std::string("map_") + var).c_str())();
    });
    vp.property("has_xy_data", [](qv::Args& a) {
        py::object v = a.self().attr("variables");
        return py::bool_(v.contains(py::str("x")) || v.contains(py::str("y")));
    });
    vp.property("var_levels", [](qv::Args& a) { return var_levels(a.self()); });
    vp.method("assign_variables", "self, data=None, variables={}", [](qv::Args& a) {
        py::object self = a.self();
        py::object pdata = self_module().attr("PlotData")(a["data"], a["variables"]);
        self.attr("plot_data") = pdata.attr("frame");
        // variables maps each key to a name, or to None for an unnamed value, so presence has to
        // be tested by key, not by value.
        self.attr("variables") = pdata.attr("names");
        py::dict types;
        // With each variable typed as numeric, the check in _attach passes when numeric is
        // allowed, and a single log_scale reaches both x and y when both are given.
        for (py::handle v : pdata.attr("names")) types[v] = py::str("numeric");
        self.attr("var_types") = types;
        return self;
    });
    vp.method("map_hue", "self, palette=None, order=None, norm=None", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("_hue_map") = self_module().attr("HueMapping")(self, a["palette"], a["order"], a["norm"]);
    });
    vp.generator("iter_data",
                 "self, grouping_vars=None, *, reverse=False, from_comp_data=False, by_facet=True, "
                 "allow_empty=False, dropna=True",
                 iter_data);
    vp.property("comp_data", [](qv::Args& a) { return comp_data(a.self()); });
    vp.method("_get_axes", "self, sub_vars", get_axes);
    vp.method("_attach", "self, obj, allowed_types=None, log_scale=None", attach);
    vp.build(m);

    m.def("_version_predates", "lib, version: str -> bool", [](qv::Args& a) {
        // Compares parsed versions, since as text 2.10.0 would sort before 2.2.0.
        py::object V = qv::import_from("packaging.version", "Version");
        return py::bool_(V(a["lib"].attr("__version__")) < V(a["version"]));
    });
}

// _DistributionPlotter, built on VectorPlotter (defined first).
void define_distribution_plotter(qv::Module& m) {
    auto dp = m.cls("_DistributionPlotter", py::make_tuple(m.obj().attr("VectorPlotter")));
    dp.method("__init__", "self, data=None, variables={}",
              [](qv::Args& a) { a.super().attr("__init__")("data"_a = a["data"], "variables"_a = a["variables"]); });
    dp.property("univariate", [](qv::Args& a) {
        py::object v = a.self().attr("variables");
        return py::bool_(!v.contains(py::str("x")) || !v.contains(py::str("y")));
    });
    dp.property("data_variable", [](qv::Args& a) -> py::object {
        py::object self = a.self();
        if (!self.attr("univariate").cast<bool>()) throw py::attribute_error("This is not a univariate plot");
        return py::str(self.attr("variables").contains(py::str("x")) ? "x" : "y");
    });
    dp.property("has_xy_data", [](qv::Args& a) {
        py::object v = a.self().attr("variables");
        return py::bool_(v.contains(py::str("x")) || v.contains(py::str("y")));
    });
    dp.method("_quantile_to_level", "self, data, quantile",
              [](qv::Args& a) { return quantile_to_level(a["data"], a["quantile"]); });
    dp.method("_add_legend",
              "self, ax_obj, artist, fill, element, multiple, alpha, artist_kws, legend_kws, *, levels=None",
              [](qv::Args& a) {
                  py::object self = a.self(), hue_map = self.attr("_hue_map");
                  py::object levels = a["levels"].is_none() ? py::object(hue_map.attr("levels")) : a["levels"];
                  py::object to_rgba = qv::import_from("matplotlib.colors", "to_rgba");
                  py::list handles, labels;
                  for (py::handle level : levels) {
                      py::dict kws = qv::dict_copy(a["artist_kws"]);
                      kws["color"] = to_rgba(hue_map(level), a["alpha"]);
                      // A given facecolor takes the place of the level's colour, since color on a
                      // matplotlib patch would override it.
                      if (kws.contains("facecolor")) kws.attr("pop")("color");
                      handles.append(a["artist"](**kws));
                      labels.append(level);
                  }
                  a["ax_obj"].attr("legend")(handles, labels, "title"_a = self.attr("variables").attr("get")("hue"),
                                             **a["legend_kws"]);
              });
    dp.method("plot_bivariate_density",
              "self, common_norm, levels, thresh, color, legend, cbar, warn_singular, cbar_ax, cbar_kws, "
              "estimate_kws, **contour_kws",
              plot_bivariate_density);
    dp.build(m);
}

void define_kde(qv::Module& m) {
    auto kde = m.cls("KDE", py::tuple(), "Univariate and bivariate kernel density estimator.");
    kde.method("__init__", "self, *, bw_method=None, bw_adjust=1, gridsize=200, cut=3, clip=None, cumulative=False",
               [](qv::Args& a) {
                   py::object self = a.self(), clip = a["clip"];
                   if (clip.is_none()) clip = py::make_tuple(py::none(), py::none());
                   for (const char* k : {"bw_method", "bw_adjust", "gridsize", "cut"}) self.attr(k) = a[k];
                   self.attr("clip") = clip;
                   self.attr("cumulative") = a["cumulative"];
                   self.attr("support") = py::none();
               });
    // Extends the data range by cut bandwidths at both ends and then limits it by clip, where None
    // means no limit. For x from 0 to 10 with bw 0.5, cut 3 and clip (0, None), the grid runs from
    // 0 to 11.5.
    kde.method("_define_support_grid", "self, x, bw, cut, clip, gridsize", [](qv::Args& a) {
        py::object numpy = np(), clip = a["clip"];
        py::object lo = clip[py::int_(0)].is_none() ? -numpy.attr("inf") : py::object(clip[py::int_(0)]);
        py::object hi = clip[py::int_(1)].is_none() ? numpy.attr("inf") : py::object(clip[py::int_(1)]);
        py::object spread = a["bw"] * a["cut"];
        py::object start = qv::import("builtins").attr("max")(a["x"].attr("min")() - spread, lo);
        py::object end = qv::import("builtins").attr("min")(a["x"].attr("max")() + spread, hi);
        return numpy.attr("linspace")(start, end, a["gridsize"]);
    });
    kde.method("_define_support_bivariate", "self, x1, x2, weights", [](qv::Args& a) {
        py::object self = a.self(), clip = self.attr("clip");
        py::object first = clip[py::int_(0)];
        // One pair such as (0, None) is applied to both variables; a pair of pairs is used as
        // given. The test looks at the first element alone, so the two forms must not be mixed.
        if (first.is_none() || np().attr("isscalar")(first).cast<bool>()) clip = py::make_tuple(clip, clip);
        py::list fit_data;
        fit_data.append(a["x1"]);
        fit_data.append(a["x2"]);
        // This fit serves to get the bandwidths: the square roots of the diagonal of the kernel
        // covariance, which already include bw_adjust.
        py::object est = self.attr("_fit")(fit_data, a["weights"]);
        py::object bw = np().attr("sqrt")(np().attr("diag")(est.attr("covariance")).attr("squeeze")());
        py::object g1 = self.attr("_define_support_grid")(a["x1"], bw[py::int_(0)], self.attr("cut"), clip[py::int_(0)],
                                                          self.attr("gridsize"));
        py::object g2 = self.attr("_define_support_grid")(a["x2"], bw[py::int_(1)], self.attr("cut"), clip[py::int_(1)],
                                                          self.attr("gridsize"));
        return py::make_tuple(g1, g2);
    });
    kde.method("define_support", "self, x1, x2=None, weights=None, cache=True", [](qv::Args& a) {
        py::object self = a.self();
        py::object support = self.attr("_define_support_bivariate")(a["x1"], a["x2"], a["weights"]);
        // A stored support is reused by later calls on this estimator, whatever their data.
        // Calling define_support first thus puts several data sets on one grid.
        if (py::bool_(a["cache"])) self.attr("support") = support;
        return support;
    });
    kde.method("_fit", "self, fit_data, weights=None",
               [](qv::Args& a) { return kde_fit(a.self(), a["fit_data"], a["weights"]); });
    kde.method("_eval_bivariate", "self, x1, x2, weights=None", [](qv::Args& a) {
        py::object self = a.self(), numpy = np();
        py::object support = self.attr("support");
        // Not cached, so that one estimator called for several hue groups, as in
        // plot_bivariate_density, lays out a grid for each of them.
        if (support.is_none()) support = self.attr("define_support")(a["x1"], a["x2"], "cache"_a = false);
        py::list fit_data;
        fit_data.append(a["x1"]);
        fit_data.append(a["x2"]);
        py::object est = self.attr("_fit")(fit_data, a["weights"]);
        py::object grid1 = support[py::int_(0)], grid2 = support[py::int_(1)];
        py::object density;
        if (py::bool_(self.attr("cumulative"))) {
            density = numpy.attr("zeros")(py::make_tuple(grid2.attr("size"), grid1.attr("size")));
            py::tuple p0 = py::make_tuple(grid1.attr("min")(), grid2.attr("min")());
            py::list g1 = grid1.attr("tolist")(), g2 = grid2.attr("tolist")();
            // Each cell is the mass in the box from the grid's lower corner to that point, so mass
            // outside the grid is not counted. The cost is one integral per cell: 200 by 200
            // points take 40000.
            py::object integrate = est.attr("integrate_box");
            for (std::size_t i = 0; i < py::len(g1); ++i)
                for (std::size_t j = 0; j < py::len(g2); ++j)
                    density[py::make_tuple(j, i)] = integrate(p0, py::make_tuple(g1[i], g2[j]));
        } else {
            density = kde_on_grid(est, grid1, grid2);
        }
        return py::make_tuple(density, support);
    });
    kde.method("__call__", "self, x1, x2=None, weights=None",
               [](qv::Args& a) { return a.self().attr("_eval_bivariate")(a["x1"], a["x2"], a["weights"]); });
    kde.build(m);
}

// SemanticMapping and HueMapping, built on it.
void define_mappings(qv::Module& m) {
    auto sem = m.cls("SemanticMapping");
    sem.method("__init__", "self, plotter", [](qv::Args& a) { a.self().attr("plotter") = a["plotter"]; });
    sem.method("_lookup_single", "self, key", [](qv::Args& a) { return a.self().attr("lookup_table")[a["key"]]; });
    // A list, ndarray or Series is looked up item by item and gives a list; other keys, tuples
    // included, count as one level. The lookup goes through self, so HueMapping's version with its
    // fallback is used for hue.
    sem.method("__call__", "self, key, *args, **kwargs", [](qv::Args& a) -> py::object {
        py::object self = a.self(), key = a["key"];
        py::object lookup = self.attr("_lookup_single");
        py::tuple args = a["args"];
        py::dict kwargs = a["kwargs"];
        if (py::isinstance<py::list>(key) || py::isinstance(key, np().attr("ndarray")) ||
            py::isinstance(key, pd().attr("Series"))) {
            py::list out;
            for (py::handle k : key) out.append(lookup(k, *args, **kwargs));
            return out;
        }
        return lookup(key, *args, **kwargs);
    });
    sem.build(m);

    auto hue = m.cls("HueMapping", py::make_tuple(m.obj().attr("SemanticMapping")));
    hue.method("__init__", "self, plotter, palette=None, order=None, norm=None", [](qv::Args& a) {
        py::object self = a.self();
        a.super().attr("__init__")(a["plotter"]);
        py::object frame = a["plotter"].attr("plot_data");
        py::object data =
            frame.contains(py::str("hue")) ? py::object(frame["hue"]) : pd().attr("Series")("dtype"_a = "float");
        py::tuple r = self.attr("categorical_mapping")(data, a["palette"], a["order"]);
        self.attr("map_type") = py::str("categorical");
        self.attr("lookup_table") = r[1];
        self.attr("palette") = a["palette"];
        self.attr("levels") = r[0];
        self.attr("norm") = py::none();
        self.attr("cmap") = py::none();
    });
    hue.method("_lookup_single", "self, key", [](qv::Args& a) -> py::object {
        py::object self = a.self(), key = a["key"];
        try {
            return self.attr("lookup_table")[key];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        py::object norm = self.attr("norm");
        // norm is None after __init__, so an unknown level gives fully transparent black instead
        // of KeyError.
        if (norm.is_none()) return py::make_tuple(0, 0, 0, 0);
        py::object normed;
        try {
            normed = norm(key);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            if (np().attr("isnan")(key).cast<bool>()) return py::make_tuple(0, 0, 0, 0);
            throw;
        }
        if (np().attr("ma").attr("is_masked")(normed).cast<bool>()) normed = np().attr("nan");
        return self.attr("cmap")(normed);
    });
    hue.method("categorical_mapping", "self, data, palette, order", [](qv::Args& a) {
        py::object levels = self_module().attr("categorical_order")(a["data"], a["order"]);
        const std::size_t n = py::len(levels);
        py::object colors = n <= py::len(self_module().attr("get_color_cycle")())
                                ? self_module().attr("color_palette")(py::none(), n)
                                : self_module().attr("color_palette")("husl", n);
        py::dict table;
        // Colours go to levels by position, so the level order also fixes the colours: swapping
        // two entries of order swaps their colours.
        for (std::size_t k = 0; k < n; ++k) table[levels[py::int_(k)]] = colors[py::int_(k)];
        return py::make_tuple(levels, table);
    });
    hue.build(m);
}

// Level order, palettes and the colour cycle.
void define_colour_lookups(qv::Module& m) {
    m.def("categorical_order", "vector, order=None",
          [](qv::Args& a) { return categorical_order(a["vector"], a["order"]); });
    m.def("color_palette", "palette=None, n_colors=None, desat=None, as_cmap=False",
          [](qv::Args& a) { return color_palette(a["palette"], a["n_colors"], py::bool_(a["as_cmap"])); });
    m.def("get_color_cycle", "", [](qv::Args&) { return get_color_cycle(); });
}

// The palette tables: matplotlib's qualitative colour maps and their sizes, and the named palettes.
void define_palette_tables(qv::Module& m) {
    py::dict mpl_qual;
    for (auto [k, v] : std::vector<std::pair<const char*, int>>{{"tab10", 10},
                                                                {"tab20", 20},
                                                                {"tab20b", 20},
                                                                {"tab20c", 20},
                                                                {"Set1", 9},
                                                                {"Set2", 8},
                                                                {"Set3", 12},
                                                                {"Accent", 8},
                                                                {"Paired", 12},
                                                                {"Pastel1", 9},
                                                                {"Pastel2", 8},
                                                                {"Dark2", 8}})
        mpl_qual[k] = v;
    // Each list with a 6 in its name holds entries 1, 3, 4, 5, 9 and 10 of the ten-colour list it
    // is named after, so an edit to one has to be carried to the other.
    const std::vector<std::pair<const char*, std::vector<const char*>>> palettes = {
        {"deep",
         {"#4C72B0", "#DD8452", "#55A868", "#C44E52", "#8172B3", "#937860", "#DA8BC3", "#8C8C8C", "#CCB974",
          "#64B5CD"}},
        {"deep6", {"#4C72B0", "#55A868", "#C44E52", "#8172B3", "#CCB974", "#64B5CD"}},
        {"muted",
         {"#4878D0", "#EE854A", "#6ACC64", "#D65F5F", "#956CB4", "#8C613C", "#DC7EC0", "#797979", "#D5BB67",
          "#82C6E2"}},
        {"muted6", {"#4878D0", "#6ACC64", "#D65F5F", "#956CB4", "#D5BB67", "#82C6E2"}},
        {"pastel",
         {"#A1C9F4", "#FFB482", "#8DE5A1", "#FF9F9B", "#D0BBFF", "#DEBB9B", "#FAB0E4", "#CFCFCF", "#FFFEA3",
          "#B9F2F0"}},
        {"pastel6", {"#A1C9F4", "#8DE5A1", "#FF9F9B", "#D0BBFF", "#FFFEA3", "#B9F2F0"}},
        {"bright",
         {"#023EFF", "#FF7C00", "#1AC938", "#E8000B", "#8B2BE2", "#9F4800", "#F14CC1", "#A3A3A3", "#FFC400",
          "#00D7FF"}},
        {"bright6", {"#023EFF", "#1AC938", "#E8000B", "#8B2BE2", "#FFC400", "#00D7FF"}},
        {"dark",
         {"#001C7F", "#B1400D", "#12711C", "#8C0800", "#591E71", "#592F0D", "#A23582", "#3C3C3C", "#B8850A",
          "#006374"}},
        {"dark6", {"#001C7F", "#12711C", "#8C0800", "#591E71", "#B8850A", "#006374"}},
        {"colorblind",
         {"#0173B2", "#DE8F05", "#029E73", "#D55E00", "#CC78BC", "#CA9161", "#FBAFE4", "#949494", "#ECE133",
          "#56B4E9"}},
        {"colorblind6", {"#0173B2", "#029E73", "#D55E00", "#CC78BC", "#ECE133", "#56B4E9"}},
    };
    py::dict seaborn;
    for (const auto& [name, colors] : palettes)
        seaborn[name] = py::cast(std::vector<std::string>(colors.begin(), colors.end()));
    // A copy, so the named palettes added next do not end up in MPL_QUAL_PALS. Their sizes come
    // from the lists themselves: deep gets 10 and deep6 gets 6.
    py::dict sizes = mpl_qual.attr("copy")();
    for (const auto& [name, colors] : palettes) sizes[name] = colors.size();
    m.set("MPL_QUAL_PALS", mpl_qual);
    m.set("SEABORN_PALETTES", seaborn);
    m.set("QUAL_PALETTE_SIZES", sizes);
    m.set("QUAL_PALETTES", py::list(sizes));
}

// kdeplot and the two steps of it that tests reach by name.
void define_kdeplot(qv::Module& m) {
    m.def("_default_color", "method, hue, color, kws", [](qv::Args& a) -> py::object {
        if (!a["hue"].is_none()) return py::none();
        py::dict kws = qv::dict_copy(a["kws"]);
        if (kws.contains("label")) kws.attr("pop")("label");
        if (!a["color"].is_none()) return a["color"];
        py::object method = a["method"];
        if (py::str(method.attr("__name__")).cast<std::string>() != "plot") return py::none();
        // Resolves aliases, so c='red' is found under color.
        py::object normalized =
            qv::import_from("matplotlib.cbook", "normalize_kwargs")(kws, qv::import_from("matplotlib.lines", "Line2D"));
        py::object color = normalized.attr("get")("color");
        // Draws an empty line to learn which colour the axes would use next, or how a given one
        // resolves. Without a given colour this advances the colour cycle, so a second plot on the
        // same axes gets the next one. The limits are left alone, and the line is removed once its
        // colour is read.
        py::list artists =
            py::list(method(py::list(), py::list(), "scalex"_a = false, "scaley"_a = false, "color"_a = color));
        if (py::len(artists) != 1)
            throw py::value_error(py::len(artists) > 1 ? "too many values to unpack (expected 1)"
                                                       : "not enough values to unpack (expected 1, got 0)");
        py::object scout = artists[0];
        color = scout.attr("get_color")();
        scout.attr("remove")();
        return color;
    });

    m.def("_get_transform_functions", "ax, axis", [](qv::Args& a) {
        py::object axis_obj = a["ax"].attr((a["axis"].cast<std::string>() + "axis").c_str());
        py::object transform = axis_obj.attr("get_transform")();
        return py::make_tuple(transform.attr("transform"), transform.attr("inverted")().attr("transform"));
    });

    m.def("kdeplot",
          "data=None, *, x=None, y=None, hue=None, weights=None, palette=None, hue_order=None, hue_norm=None, "
          "color=None, common_norm=True, cumulative=False, bw_method='scott', bw_adjust=1, warn_singular=True, "
          "log_scale=None, levels=10, thresh=0.05, gridsize=200, cut=3, clip=None, legend=True, cbar=False, "
          "cbar_ax=None, cbar_kws=None, ax=None, **kwargs",
          [](qv::Args& a) -> py::object {
              py::dict kwargs = qv::dict_copy(a["kwargs"]);
              py::object levels = a["levels"];
              // n_levels is another name for levels and wins when both are given. It is popped
              // because what remains in kwargs goes on to contour.
              if (kwargs.contains("n_levels")) levels = kwargs.attr("pop")("n_levels");
              py::object hue = a["hue"];
              // Hue values become text, so 1 and 2 turn into '1' and '2' and hue_order has to hold
              // strings to match them. A NaN among numbers becomes the text 'nan', which is no
              // longer missing and forms a level of its own.
              if (!hue.is_none()) hue = np().attr("array")(hue).attr("astype")("str");
              py::dict variables;
              variables["x"] = a["x"];
              variables["y"] = a["y"];
              variables["hue"] = hue;
              variables["weights"] = a["weights"];
              py::object p =
                  self_module().attr("_DistributionPlotter")("data"_a = a["data"], "variables"_a = variables);
              // The constructor already built a default mapping because the hue key is present;
              // this one replaces it with the caller's order before the levels are first read.
              p.attr("map_hue")("palette"_a = a["palette"], "order"_a = a["hue_order"], "norm"_a = a["hue_norm"]);
              py::object ax = a["ax"];
              if (ax.is_none()) {
                  // An off-screen figure of its own: pyplot's current figure is left alone.
                  py::object fig = qv::import_from("matplotlib.figure", "Figure")();
                  qv::import_from("matplotlib.backends.backend_agg", "FigureCanvasAgg")(fig);
                  ax = fig.attr("add_subplot")();
              }
              py::list allowed;
              allowed.append("numeric");
              allowed.append("datetime");
              p.attr("_attach")(ax, "allowed_types"_a = allowed, "log_scale"_a = a["log_scale"]);
              py::object color = self_module().attr("_default_color")(ax.attr("plot"), hue, a["color"], kwargs);
              if (!p.attr("has_xy_data").cast<bool>()) return ax;
              py::dict estimate_kws;
              // These names are both kdeplot parameters and keyword-only parameters of
              // KDE.__init__, which receives the dict as keywords; a rename has to be made in
              // both.
              for (const char* k : {"bw_method", "bw_adjust", "gridsize", "cut", "clip", "cumulative"})
                  estimate_kws[k] = a[k];
              p.attr("plot_bivariate_density")("common_norm"_a = a["common_norm"], "levels"_a = levels,
                                               "thresh"_a = a["thresh"], "legend"_a = a["legend"], "color"_a = color,
                                               "warn_singular"_a = a["warn_singular"], "cbar"_a = a["cbar"],
                                               "cbar_ax"_a = a["cbar_ax"], "cbar_kws"_a = a["cbar_kws"],
                                               "estimate_kws"_a = estimate_kws, **kwargs);
              return ax;
          });
}

}  // namespace

QV_MODULE(self_module.name) {
    define_type_aliases(m);
    define_plot_data(m);
    define_vector_plotter(m);
    // Reads VectorPlotter from the module as its base class, so define_vector_plotter must have
    // run. Names that methods look up at call time can be bound in another order.
    define_distribution_plotter(m);
    define_kde(m);
    define_mappings(m);
    define_colour_lookups(m);
    define_palette_tables(m);
    define_kdeplot(m);
}

}  // namespace vistrel::calculation::sns_utils
