// InterpretReLUDNN: a fitted ReLU network read as a catalogue of linear
// regions. Each distinct activation pattern of the hidden units is a region
// in which the network is exactly affine; the catalogue numbers regions in
// order of discovery (largest first within one lookup) and keeps each
// region's local linear model. On top of it: the bias-weight matrix, the
// per-region statistics, the feature importances and the summary table.
// Patterns, distinct patterns, local models and the summary's fit values
// come from native/relu_regions with the GIL released.
#include "prelude.hpp"

#include "native/relu_regions.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::tessaly::base {

// Names this module once: QV_MODULE registers under it, and mask_conf, library_auc, summarize and
// calculate_local_fi look up their Python names through it, so both sides stay in step.
constexpr qv::ThisModule self_module{"quorvel.testsuite.interpret.tessaly.base"};

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using ByteArray = py::array_t<std::uint8_t, py::array::c_style>;

using qv::np;

// Stands for a statistic that has no value: the mean of a region without rows, the spread of fewer
// than two rows, or the AUC of a response that does not vary.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the network as the kernel reads it ----

// The interpreter's weights_ and biases_ as contiguous float32 arrays (kept
// alive here) and the layer description over them.
struct Network {
    // Owners of the buffers that net points into. They must live as long as net is used, also
    // while a kernel runs without the GIL.
    std::vector<FloatArray> weights, biases;
    // Raw pointers and layer widths only. Moving a Network keeps them valid, since they point at
    // array buffers and not into the two vectors.
    qv::native::ReluNetwork net;
};

// Reads weights_ and biases_ afresh on each call, so fit must have set both before any lookup,
// pattern or local model is asked for.
Network network_of(py::handle self) {
    Network out;
    // ensure gives back a null array when the conversion fails; the loop over out.weights turns
    // that into a ValueError before the matrix is touched.
    for (py::handle w : self.attr("weights_")) out.weights.push_back(FloatArray::ensure(w));
    for (py::handle b : self.attr("biases_")) out.biases.push_back(FloatArray::ensure(b));
    for (const auto& w : out.weights) {
        if (!w || w.ndim() != 2) qv::raise(PyExc_ValueError, "weights_ must hold two-dimensional arrays.");
        // The first matrix gives the input width from its rows; every matrix then adds its column
        // count. Shapes (3, 4) and (4, 1) give widths {3, 4, 1}.
        if (out.net.widths.empty()) out.net.widths.push_back(static_cast<std::size_t>(w.shape(0)));
        out.net.widths.push_back(static_cast<std::size_t>(w.shape(1)));
        out.net.weights.push_back(w.data());
    }
    for (const auto& b : out.biases) out.net.biases.push_back(b.data());
    return out;
}

// x as a C-ordered float64 matrix of the network's input width.
DoubleArray input_matrix(const Network& network, py::handle x) {
    // Converts to contiguous float64 so that the kernels can walk the rows through one plain
    // pointer.
    DoubleArray rows = DoubleArray::ensure(np().attr("asarray")(x, "dtype"_a = "float64"));
    const std::size_t width = network.net.widths.at(0);
    // A single sample passed as a flat vector is refused here as well; callers holding one sample
    // go through one_row first. Without the check a kernel would read past the end of the rows.
    if (rows.ndim() != 2 || static_cast<std::size_t>(rows.shape(1)) != width) {
        std::string shape = py::str(py::tuple(py::object(rows).attr("shape")));
        qv::raise(PyExc_ValueError, "x has shape " + shape + ", but the network takes rows of " +
                                        std::to_string(width) + " features. Pass a two-dimensional array with " +
                                        std::to_string(width) + " columns.");
    }
    return rows;
}

// Runs the pattern kernel over all rows and returns one packed row of packed_bytes() bytes per
// data row. A caller that also wants one byte per unit passes a buffer of rows times units as
// `unpacked`; null means packed only.
ByteArray packed_patterns(const Network& network, const DoubleArray& rows, std::uint8_t* unpacked = nullptr) {
    const auto n = static_cast<std::size_t>(rows.shape(0));
    ByteArray packed({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(network.net.packed_bytes())});
    // Both pointers are fetched while the GIL is still held; inside the released block no Python
    // object may be created or touched.
    const double* x = rows.data();
    std::uint8_t* out = packed.mutable_data();
    {
        py::gil_scoped_release unlocked;
        qv::native::relu_patterns(network.net, x, n, out, unpacked);
    }
    return packed;
}

// Only reads the network: the packed result is dropped and the catalogue is left alone, unlike
// _lookup_table, which may add regions.
py::object get_confs(py::handle self, py::handle x) {
    Network network = network_of(self);
    DoubleArray rows = input_matrix(network, x);
    ByteArray unpacked({static_cast<py::ssize_t>(rows.shape(0)), static_cast<py::ssize_t>(network.net.units())});
    packed_patterns(network, rows, unpacked.mutable_data());
    return unpacked;
}

// ---- region records ----

std::string hex_key(const std::uint8_t* packed, std::size_t bytes) {
    // Two digits per byte, high half first, so all keys of one network have the same length. The
    // five-unit pattern 1,0,1,0,0 packs to the byte 0xa0 and becomes "a0". These strings are what
    // confstrlist_ holds and what lookup_table compares.
    static const char digits[] = "0123456789abcdef";
    std::string key(2 * bytes, '0');
    for (std::size_t i = 0; i < bytes; ++i) {
        key[2 * i] = digits[packed[i] >> 4];
        key[2 * i + 1] = digits[packed[i] & 0xF];
    }
    return key;
}

// The inverse of pack: unit u sits in byte u / 8, highest bit first. The byte 0xa0 with five units
// gives [1, 0, 1, 0, 0]; stopping at `units` leaves out the padding bits of the last byte.
py::list pattern_list(const std::uint8_t* packed, std::size_t units) {
    py::list out;
    for (std::size_t u = 0; u < units; ++u) out.append(py::int_((packed[u / 8] >> (7 - u % 8)) & 1u));
    return out;
}

// {"conf", "w" (float32, p values), "b" (float64, one value)}.
py::dict region_record(py::handle conf, const double* coef, std::size_t p, double intercept) {
    py::array_t<float> w(static_cast<py::ssize_t>(p));
    // Narrows the coefficients to float32 while the intercept stays float64, so whatever is later
    // read from the record carries float32 precision in w.
    std::copy(coef, coef + p, w.mutable_data());
    py::array_t<double> b(1);
    b.mutable_data()[0] = intercept;
    py::dict record;
    // Stores the caller's object itself, not a copy; changing that sequence afterwards changes the
    // record too.
    record["conf"] = conf;
    record["w"] = w;
    record["b"] = b;
    return record;
}

// The packed form of a pattern given as a sequence of 0/1 values.
std::vector<std::uint8_t> pack(const Network& network, py::handle conf) {
    const std::size_t units = network.net.units();
    // The length is checked before packing because the loop below writes to packed[u / 8] without
    // a bound of its own.
    if (py::len(conf) != units)
        qv::raise(PyExc_ValueError, "conf holds " + std::to_string(py::len(conf)) + " values; the network has " +
                                        std::to_string(units) + " hidden units. Pass one 0 or 1 per hidden unit.");
    std::vector<std::uint8_t> packed(network.net.packed_bytes(), 0);
    std::size_t u = 0;
    for (py::handle value : conf) {
        // Any truthy value counts as on. Unit 10 goes to byte 1 with mask 0x80 >> 2 = 0x20, the
        // same bit order that pattern_list reads.
        if (qv::truthy(value)) packed[u / 8] = static_cast<std::uint8_t>(packed[u / 8] | (0x80u >> (u % 8)));
        ++u;
    }
    return packed;
}

// Computes one local model straight from a given pattern, with no data row needed, and replaces
// whatever eqns_ holds under the key. It leaves conflist_, confstrlist_ and n_confs_ as they are,
// so lookups do not learn the pattern from this call.
void update_eqns(py::handle self, py::handle key, py::handle conf) {
    Network network = network_of(self);
    std::vector<std::uint8_t> packed = pack(network, conf);
    const std::size_t p = network.net.widths[0];
    std::vector<double> coef(p);
    double intercept = 0;
    qv::native::relu_local_models(network.net, packed.data(), 1, coef.data(), &intercept, 1);
    self.attr("eqns_")[key] = region_record(conf, coef.data(), p, intercept);
}

// Copies of the weight matrices with the rows of inactive units zeroed (the
// weights leaving them); the first matrix is never masked.
py::list mask_conf(py::handle self, py::handle conf) {
    // A deep copy, because rows are overwritten below and weights_ is the network that every later
    // lookup reads.
    py::list masked = qv::module_attr(self_module, "copy").attr("deepcopy")(self.attr("weights_"));
    py::list widths = self.attr("nllist_");
    // Position in conf of the current layer's first unit, as conf lists the hidden layers one
    // after another. With nllist_ = [4, 3], entry 4 is unit 0 of the second hidden layer and
    // controls row 0 of masked[2].
    std::size_t offset = 0;
    for (std::size_t i = 0; i < py::len(widths); ++i) {
        const std::size_t width = widths[i].cast<std::size_t>();
        py::object matrix = masked[i + 1];
        for (std::size_t j = 0; j < width; ++j)
            if (!qv::truthy(qv::item(conf, py::int_(offset + j))))
                matrix[py::int_(j)] = py::int_(0);
        offset += width;
    }
    return masked;
}

// ---- lookup ----

// The distinct patterns of the lookup not yet in the catalogue, largest
// first (equal counts in order of their first row).
std::vector<std::int64_t> new_groups(const qv::native::DistinctPatterns& distinct, const std::vector<bool>& known) {
    std::vector<std::int64_t> fresh;
    for (std::size_t g = 0; g < distinct.count.size(); ++g)
        if (!known[g]) fresh.push_back(static_cast<std::int64_t>(g));
    // The sort must be stable: groups with equal counts keep their incoming order, which makes
    // region numbers reproducible. Counts 5, 9, 9 for groups 0, 1, 2 give the order 1, 2, 0.
    std::stable_sort(fresh.begin(), fresh.end(), [&](std::int64_t a, std::int64_t b) {
        return distinct.count[static_cast<std::size_t>(a)] > distinct.count[static_cast<std::size_t>(b)];
    });
    return fresh;
}

// Appends the new regions: their local models in one kernel call, then the
// records, patterns and keys in region order.
void add_regions(py::handle self, const Network& network, const ByteArray& packed,
                 const qv::native::DistinctPatterns& distinct, const std::vector<std::int64_t>& fresh,
                 const std::vector<std::string>& keys, std::vector<std::int64_t>& index_of_group) {
    // The catalogue rule to keep: a region's index is at once its key in eqns_ and its position in
    // conflist_ and confstrlist_, and n_confs_ is the next free index. lookup_table derives
    // indices from positions in confstrlist_, so all four must grow together and in the same
    // order.
    const std::size_t bytes = network.net.packed_bytes(), p = network.net.widths[0], units = network.net.units();
    std::vector<std::uint8_t> patterns(fresh.size() * bytes);
    for (std::size_t r = 0; r < fresh.size(); ++r) {
        // All rows of a group share one pattern, so its first row can stand for the group. The
        // patterns are gathered in region order into one block for the single kernel call.
        const auto row = static_cast<std::size_t>(distinct.first_row[static_cast<std::size_t>(fresh[r])]);
        std::copy_n(packed.data() + row * bytes, bytes, patterns.data() + r * bytes);
    }
    // The models are computed before the catalogue is touched, so an exception from the kernel
    // leaves it unchanged.
    std::vector<double> coef(fresh.size() * p), intercept(fresh.size());
    {
        py::gil_scoped_release unlocked;
        qv::native::relu_local_models(network.net, patterns.data(), fresh.size(), coef.data(), intercept.data());
    }
    py::object eqns = self.attr("eqns_");
    py::list conflist = self.attr("conflist_"), confstrlist = self.attr("confstrlist_");
    // Numbering goes on from the regions already held: with three in the catalogue, the largest
    // new group becomes region 3 and the next one region 4.
    const long base = self.attr("n_confs_").cast<long>();
    for (std::size_t r = 0; r < fresh.size(); ++r) {
        py::list conf = pattern_list(patterns.data() + r * bytes, units);
        const long index = base + static_cast<long>(r);
        eqns[py::int_(index)] = region_record(conf, coef.data() + r * p, p, intercept[r]);
        // Reports the new number back to lookup_table, which uses it to label the rows of that
        // group.
        index_of_group[static_cast<std::size_t>(fresh[r])] = index;
    }
    self.attr("n_confs_") = py::int_(base + static_cast<long>(fresh.size()));
    for (std::size_t r = 0; r < fresh.size(); ++r) {
        // A second list is built on purpose of separation: the entry in conflist_ and the "conf"
        // of the record are distinct objects, so editing one does not alter the other.
        conflist.append(pattern_list(patterns.data() + r * bytes, units));
        confstrlist.append(py::str(keys[static_cast<std::size_t>(fresh[r])]));
    }
}

// Packs the patterns of x, reduces them to distinct groups, matches each group against the
// catalogue by key, adds the unmatched ones, and finally spreads the group's region index over its
// rows. Since this can enlarge the catalogue, callers must read get_nllms and get_all_bias_weight
// after the lookup and not before.
IndexArray lookup_table(py::handle self, py::handle x) {
    Network network = network_of(self);
    DoubleArray rows = input_matrix(network, x);
    ByteArray packed = packed_patterns(network, rows);
    const auto n = static_cast<std::size_t>(rows.shape(0));
    const std::size_t bytes = network.net.packed_bytes();
    qv::native::DistinctPatterns distinct;
    {
        py::gil_scoped_release unlocked;
        distinct = qv::native::distinct_patterns(packed.data(), n, bytes);
    }
    // Known keys and their region indices, from the catalogue's key list.
    py::dict position;
    py::list confstrlist = self.attr("confstrlist_");
    // The position in the list is the region index. The map is rebuilt on every lookup, so its
    // cost grows with the catalogue and not only with x.
    for (std::size_t k = 0; k < py::len(confstrlist); ++k) position[confstrlist[k]] = py::int_(k);
    const std::size_t groups = distinct.count.size();
    std::vector<std::string> keys(groups);
    std::vector<bool> known(groups, false);
    // The -1 is a placeholder: a group is either known and filled in the loop below, or fresh and
    // filled by add_regions, so no row ends up with it.
    std::vector<std::int64_t> index_of_group(groups, -1);
    for (std::size_t g = 0; g < groups; ++g) {
        // One key per distinct pattern, taken from the first row that shows it, instead of one per
        // data row.
        keys[g] = hex_key(packed.data() + static_cast<std::size_t>(distinct.first_row[g]) * bytes, bytes);
        py::str key(keys[g]);
        if (position.contains(key)) {
            known[g] = true;
            index_of_group[g] = position[key].cast<std::int64_t>();
        }
    }
    std::vector<std::int64_t> fresh = new_groups(distinct, known);
    // Skipped when every pattern is known, in which case the lookup leaves the catalogue
    // untouched.
    if (!fresh.empty()) add_regions(self, network, packed, distinct, fresh, keys, index_of_group);
    IndexArray out(static_cast<py::ssize_t>(n));
    std::int64_t* dest = out.mutable_data();
    // Two steps from row to region: row to group, then group to index. If group 0 is known region
    // 1 and group 1 became region 3, the groups 0, 1, 0 come out as 1, 3, 1.
    for (std::size_t i = 0; i < n; ++i) dest[i] = index_of_group[static_cast<std::size_t>(distinct.group[i])];
    return out;
}

void fit(py::handle self, py::handle X) {
    // The catalogue is emptied first, so numbering restarts at 0 and region indices kept from an
    // earlier fit no longer apply.
    self.attr("eqns_") = py::dict();
    self.attr("n_confs_") = py::int_(0);
    self.attr("conflist_") = py::list();
    self.attr("confstrlist_") = py::list();
    py::object model = self.attr("model");
    // The weights and biases must be in place before the lookup at the end, which reads them
    // through network_of.
    self.attr("weights_") = model.attr("get_weights")();
    self.attr("biases_") = model.attr("get_biases")();
    py::object names = self.attr("dataset").attr("feature_names");
    self.attr("feature_names_") = names;
    self.attr("n_features_in_") = py::int_(py::len(names));
    py::list widths, weights = self.attr("weights_");
    long units = 0;
    // Leaves out the last matrix, whose columns are outputs and not hidden units. Writing l + 1 <
    // len instead of l < len - 1 avoids wrapping around when the list is empty.
    for (std::size_t l = 0; l + 1 < py::len(weights); ++l) {
        py::object width = py::tuple(weights[l].attr("shape"))[1];
        widths.append(width);
        units += width.cast<long>();
    }
    self.attr("nllist_") = widths;
    // Hidden layers plus input and output. Matrices of shapes (10, 40), (40, 20) and (20, 1) give
    // nllist_ = [40, 20], nlayers_ = 4 and lenconf_ = 60.
    self.attr("nlayers_") = py::int_(py::len(widths) + 2);
    self.attr("lenconf_") = py::int_(units);
    // This lookup is what fills the empty catalogue; its result keeps the region of each fitting
    // row. It goes through the Python attribute, so an override in a subclass takes effect.
    self.attr("data_conf_idx_") = self.attr("_lookup_table")(X);
}

// ---- statistics ----

// Rows [b, w_1 .. w_p] of every region record, in region order.
py::object all_bias_weight(py::handle self) {
    // Relies on the keys of eqns_ being exactly 0 to get_nllms() - 1, the numbering that
    // add_regions keeps.
    const long regions = self.attr("get_nllms")().cast<long>();
    const auto p = self.attr("n_features_in_").cast<py::ssize_t>();
    py::array_t<double> out({static_cast<py::ssize_t>(regions), p + 1});
    double* dest = out.mutable_data();
    py::object eqns = self.attr("eqns_");
    for (long k = 0; k < regions; ++k) {
        py::object record = eqns[py::int_(k)];
        DoubleArray b = DoubleArray::ensure(qv::item(record, "b"));
        DoubleArray w = DoubleArray::ensure(qv::item(record, "w"));
        // The copy below takes p values from w, so a record of another width is stopped before it
        // could be read or written out of step.
        if (w.size() != p)
            qv::raise(PyExc_ValueError, "region " + std::to_string(k) + " has " + std::to_string(w.size()) +
                                            " coefficients, but the interpreter has " + std::to_string(p) +
                                            " features; refit the interpreter.");
        // Each region takes p + 1 slots. With p = 2, region 1 has its bias at offset 3 and its
        // coefficients at offsets 4 and 5.
        double* row = dest + k * (p + 1);
        row[0] = b.data()[0];
        std::copy(w.data(), w.data() + p, row + 1);
    }
    return out;
}

// Rows of every region in ascending order: the rows themselves, grouped, and
// each region's start among them (regions + 1 entries).
struct RowsByRegion {
    std::vector<std::int64_t> rows, start;
};

// A counting sort that runs over the rows a fixed number of times, whatever the number of regions.
// Every entry of index must lie in 0 to regions - 1, as it is used as a subscript unchecked.
RowsByRegion rows_by_region(const IndexArray& index, std::size_t regions) {
    RowsByRegion out;
    out.start.assign(regions + 1, 0);
    const auto n = static_cast<std::size_t>(index.size());
    const std::int64_t* idx = index.data();
    // Counts are stored one slot to the right so that the running sum turns them into starts.
    // Index {1, 0, 1} with two regions gives {0, 1, 2}, then start = {0, 1, 3}.
    for (std::size_t i = 0; i < n; ++i) ++out.start[static_cast<std::size_t>(idx[i]) + 1];
    std::partial_sum(out.start.begin(), out.start.end(), out.start.begin());
    // A separate write cursor per region, so start itself survives. Walking the rows upwards keeps
    // each group ascending: the same example yields rows = {1, 0, 2}.
    std::vector<std::int64_t> next(out.start.begin(), out.start.end() - 1);
    out.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.rows[static_cast<std::size_t>(next[static_cast<std::size_t>(idx[i])]++)] = static_cast<std::int64_t>(i);
    return out;
}

py::tuple llm_statistics(py::handle self, py::handle X, py::handle y) {
    // The lookup comes first because X may bring new regions; the matrix and the region count read
    // after it then cover every index it returned.
    IndexArray index = IndexArray::ensure(self.attr("_lookup_table")(X));
    py::object matrix = self.attr("get_all_bias_weight")();
    py::object nllms = self.attr("get_nllms")();
    const auto regions = nllms.cast<std::size_t>();
    DoubleArray response = DoubleArray::ensure(np().attr("asarray")(y, "dtype"_a = "float64").attr("ravel")());
    // values[*r] below is indexed with row numbers of X, so the response needs exactly one value
    // for each.
    if (response.size() != index.size())
        qv::raise(PyExc_ValueError, "y holds " + std::to_string(response.size()) + " values for " +
                                        std::to_string(index.size()) + " rows of X; pass one response per row.");
    RowsByRegion grouped = rows_by_region(index, regions);
    const double* values = response.data();
    py::list samples;
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(regions));
    py::array_t<double> means(static_cast<py::ssize_t>(regions)), spreads(static_cast<py::ssize_t>(regions));
    // Regions without rows in X still get an entry, with an empty position array, count 0 and NaN
    // for mean and spread, so position k means region k in all the results.
    for (std::size_t k = 0; k < regions; ++k) {
        const std::int64_t *first = grouped.rows.data() + grouped.start[k], *last = grouped.rows.data() + grouped.start[k + 1];
        const auto count = static_cast<std::size_t>(last - first);
        py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(count));
        std::copy(first, last, positions.mutable_data());
        samples.append(positions);
        double mean = kNaN, spread = kNaN;
        if (count > 0) {
            double total = 0;
            for (const std::int64_t* r = first; r != last; ++r) total += values[*r];
            mean = total / static_cast<double>(count);
        }
        // The sample standard deviation with divisor count - 1, left NaN for a single row.
        // Responses 2, 4, 6 have mean 4 and squares 8, so the spread is sqrt(8 / 2) = 2.
        if (count > 1) {
            double squares = 0;
            for (const std::int64_t* r = first; r != last; ++r) squares += (values[*r] - mean) * (values[*r] - mean);
            spread = std::sqrt(squares / static_cast<double>(count - 1));
        }
        counts.mutable_data()[k] = static_cast<std::int64_t>(count);
        means.mutable_data()[k] = mean;
        spreads.mutable_data()[k] = spread;
    }
    return py::make_tuple(nllms, matrix, samples, counts, means, spreads);
}

// The importance of a feature is its squared coefficient averaged over the rows of X, so a region
// weighs as much as the rows it holds, scaled to sum to 1. Two rows with w = (1, 2) and two with w
// = (1, 0) average to (1, 2) and give 1/3 and 2/3.
py::tuple calculate_fi(py::handle self, py::handle X) {
    py::object index = self.attr("_lookup_table")(X);
    py::object nllms = self.attr("get_nllms")();
    py::object matrix = self.attr("get_all_bias_weight")();
    py::object kept = index[qv::rich_compare(index, nllms, Py_LT)];
    // Indexing with the region numbers repeats a region's coefficients once per row lying in it;
    // the slice from 1 drops the bias column.
    py::object coefficients = matrix[kept][py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                          py::slice(py::int_(1), py::none(), py::none()))];
    const long p = self.attr("n_features_in_").cast<long>();
    // No rows: no squared coefficient to average, so the equal shares below.
    py::object importance = py::len(kept) ? py::object((coefficients * coefficients).attr("mean")("axis"_a = 0))
                                          : py::object(np().attr("zeros")(p));
    py::object total = importance.attr("sum")();
    const double sum = total.cast<double>();
    // When all coefficients are zero, or the total is NaN, the comparison fails and every feature
    // gets the same share 1 / p instead of a division by that total.
    if (sum > 0)
        importance = importance / total;
    else
        importance = np().attr("full")(p, 1.0 / static_cast<double>(p));
    return py::make_tuple(self.attr("dataset").attr("feature_names"), importance);
}

// Accepts a flat sample as well as a 1 x p matrix. Anything with another number of values becomes
// one row of the wrong width, which the lookup refuses.
py::object one_row(py::handle X) { return np().attr("reshape")(X, py::make_tuple(1, -1)); }

// Coefficients of the region that `row` (1 x p) lies in.
py::object row_coefficients(py::handle self, py::handle index) {
    // Read after the caller's lookup, so the matrix already holds the row's region even if that
    // lookup has just added it. The result is a flat vector of p coefficients without the bias.
    py::object matrix = self.attr("get_all_bias_weight")();
    py::object region = qv::item(index, py::int_(0));
    return matrix[py::make_tuple(region, py::slice(py::int_(1), py::none(), py::none()))];
}

py::tuple calculate_local_fi(py::handle self, py::handle X) {
    py::object row = one_row(X);
    py::object model = self.attr("model");
    py::object prediction;
    // For classification the prediction is the second column of predict_proba, a probability,
    // while the scores below remain on the scale of the raw output.
    if (qv::equals(self.attr("dataset").attr("task_type"), qv::module_attr(self_module, "CLASSIFICATION")))
        prediction = qv::item(model.attr("predict_proba")(row), py::make_tuple(py::int_(0), py::int_(1)));
    else
        prediction = qv::item(model.attr("predict")(row), py::int_(0));
    py::object index = self.attr("_lookup_table")(row);
    py::object coefficients = row_coefficients(self, index);
    // Each score is coefficient times feature value: w = (2, -1) at x = (3, 4) gives 6 and -4. The
    // bias is not among them, so the scores add up to the raw output minus the intercept, up to
    // rounding.
    py::object scores = (coefficients * row).attr("ravel")();
    return py::make_tuple(np().attr("asarray")(self.attr("feature_names_")), scores, prediction);
}

py::tuple calculate_local_linear_fi(py::handle self, py::handle X) {
    py::object row = one_row(X);
    py::object index = self.attr("_lookup_table")(row);
    py::object coefficients = row_coefficients(self, index);
    // The effects and the prediction come from calculate_local_fi, whose own lookup now finds the
    // region already known. The result order is names, effects, coefficients, prediction.
    py::tuple local = self.attr("calculate_local_fi")(row);
    return py::make_tuple(local[0], local[1], coefficients.attr("ravel")(), local[2]);
}

// ---- summary table ----

// The per-region scores through the library, one region's column at a time
// (labels other than 0 and 1).
void library_auc(py::handle X, py::handle y, py::handle w, py::handle matrix, py::handle samples, double* local,
                 double* global) {
    py::object score = qv::module_attr(self_module, "roc_auc_score");
    py::object X_arr = np().attr("asarray")(X, "dtype"_a = "float64");
    py::object y_arr = np().attr("asarray")(y);
    // An AUC needs both classes. With a constant response every global score stays NaN and the
    // library is not called for it.
    const bool y_varies = np().attr("std")(y_arr).cast<double>() > 0;
    for (std::size_t k = 0; k < py::len(samples); ++k) {
        py::object row = matrix[py::int_(k)];
        // The region's linear model is applied to all rows of X, not only its own, because the
        // global score judges it on the whole data; the local score then picks out the region's
        // rows.
        py::object raw = X_arr.attr("dot")(row[py::slice(py::int_(1), py::none(), py::none())]) + py::object(row[py::int_(0)]);
        py::object prob = py::float_(1.0) / (py::float_(1.0) + np().attr("exp")(-raw));
        py::object idx = py::reinterpret_borrow<py::list>(samples)[k];
        py::object yy = y_arr[idx];
        // The length is tested first so that std is never taken of an empty selection; a region
        // whose rows share one label gets NaN.
        const bool local_varies = py::len(idx) && np().attr("std")(yy).cast<double>() > 0;
        local[k] = local_varies ? score(yy, prob[idx], "average"_a = "samples", "sample_weight"_a = py::object(py::reinterpret_borrow<py::object>(w)[idx])).cast<double>() : kNaN;
        global[k] = y_varies ? score(y_arr, prob, "average"_a = "samples", "sample_weight"_a = w).cast<double>() : kNaN;
    }
}

// Builds one line per region that holds rows of X: the response statistics from get_llm_statistics
// and the fit of the region's linear model on its own rows (local) and on all rows (global). The
// classifier flag selects AUC or MSE and the matching column names.
py::object summary_table(py::handle self, py::handle X, py::handle y, py::handle sample_weight, bool classifier) {
    // This call looks X up and may add regions, so the region count and the matrix are taken from
    // its result. It also checks the width of X and the length of y.
    py::tuple stats = self.attr("get_llm_statistics")(X, y);
    py::object matrix = stats[1];
    const auto regions = stats[0].cast<std::size_t>();
    DoubleArray bias_weight = DoubleArray::ensure(matrix);
    DoubleArray rows = DoubleArray::ensure(np().attr("asarray")(X, "dtype"_a = "float64"));
    DoubleArray response = DoubleArray::ensure(np().attr("asarray")(y, "dtype"_a = "float64").attr("ravel")());
    DoubleArray weights = DoubleArray::ensure(np().attr("asarray")(sample_weight, "dtype"_a = "float64").attr("ravel")());
    const auto n = static_cast<std::size_t>(rows.shape(0)), p = static_cast<std::size_t>(bias_weight.shape(1)) - 1;
    // The kernel gets bare pointers and n, so arrays of any other length have to be stopped here.
    if (weights.size() != static_cast<py::ssize_t>(n) || response.size() != static_cast<py::ssize_t>(n))
        qv::raise(PyExc_ValueError, "y and sample_weight need one value per row of X (" + std::to_string(n) + ").");
    // The kernel takes coefficients and intercepts apart, so each matrix row [b, w_1 .. w_p] is
    // split: with p = 2, region 1 reads its intercept at offset 3 and its coefficients from offset
    // 4.
    std::vector<double> coef(regions * p), intercept(regions);
    for (std::size_t k = 0; k < regions; ++k) {
        intercept[k] = bias_weight.data()[k * (p + 1)];
        std::copy_n(bias_weight.data() + k * (p + 1) + 1, p, coef.data() + k * p);
    }
    py::list samples = stats[2];
    // Joins the per-region position arrays into one block. Region k owns grouped[start[k]] up to
    // but not including grouped[start[k + 1]], and the leading 0 makes this hold for region 0.
    std::vector<std::int64_t> grouped, start{0};
    for (py::handle positions : samples) {
        IndexArray idx = IndexArray::ensure(positions);
        grouped.insert(grouped.end(), idx.data(), idx.data() + idx.size());
        start.push_back(static_cast<std::int64_t>(grouped.size()));
    }
    std::vector<double> local(regions, kNaN), global(regions, kNaN);
    bool scored;
    {
        // Pointers are taken before the GIL is released; the arrays named above keep the buffers
        // alive during the call.
        const double *x = rows.data(), *yv = response.data(), *wv = weights.data();
        py::gil_scoped_release unlocked;
        scored = qv::native::region_scores(classifier ? qv::native::RegionMetric::auc : qv::native::RegionMetric::mse,
                                           x, n, p, coef.data(), intercept.data(), regions, classifier, yv, wv,
                                           grouped.data(), start.data(), local.data(), global.data());
    }
    // On a false return both score columns are filled again by the library. It gets the caller's y
    // and not the float64 copy, so labels reach it in their own type.
    if (!scored) library_auc(X, y, weights, matrix, samples, local.data(), global.data());
    // The table: regions holding rows, ascending.
    IndexArray counts = IndexArray::ensure(stats[3]);
    DoubleArray means = DoubleArray::ensure(stats[4]), spreads = DoubleArray::ensure(stats[5]);
    py::list index, count_col, mean_col, std_col, local_col, global_col;
    for (std::size_t k = 0; k < regions; ++k) {
        // Regions without rows are left out, but the rest keep their region number as index label:
        // if region 1 of three is empty, the table is indexed 0 and 2.
        if (start[k + 1] == start[k]) continue;
        index.append(py::int_(k));
        count_col.append(py::float_(static_cast<double>(counts.data()[k])));
        mean_col.append(py::float_(means.data()[k]));
        std_col.append(py::float_(spreads.data()[k]));
        local_col.append(py::float_(local[k]));
        global_col.append(py::float_(global[k]));
    }
    py::dict columns;
    // Insertion order of the dictionary is the column order of the table.
    columns["Count"] = count_col;
    columns["Response Mean"] = mean_col;
    columns["Response Std"] = std_col;
    columns[classifier ? "Local AUC" : "Local MSE"] = local_col;
    columns[classifier ? "Global AUC" : "Global MSE"] = global_col;
    if (classifier) qv::pd().attr("set_option")("display.precision", 4);  // kept as documented: process-wide
    return qv::pd().attr("DataFrame")(columns, "index"_a = index, "dtype"_a = "float64");
}

py::object summarize(py::handle self, py::handle X, py::handle y, py::handle sample_weight) {
    py::object weights = py::reinterpret_borrow<py::object>(sample_weight);
    // Missing weights become ones shaped like y, which gives each row the same weight.
    if (weights.is_none()) weights = np().attr("ones_like")(y);
    py::object task = self.attr("dataset").attr("task_type");
    // Dispatches through the Python methods and not directly to summary_table, so an overridden
    // summarizer is respected. A task type other than these two raises ValueError.
    if (qv::equals(task, qv::module_attr(self_module, "REGRESSION")))
        return self.attr("summarize_regressor")(X, y, weights);
    if (qv::equals(task, qv::module_attr(self_module, "CLASSIFICATION")))
        return self.attr("summarize_classifier")(X, y, weights);
    qv::raise(PyExc_ValueError, "Invalid task type.");
}

// ---- the class ----

py::tuple bases() {
    // The tuple order becomes the base order of the Python class: where two bases offer the same
    // name, the earlier one wins, and the methods registered below take precedence over both.
    return py::make_tuple(
        qv::import_from("quorvel.testsuite.interpret.fanova.global_fi", "GlobalFeatureImportance"),
        qv::import_from("quorvel.testsuite.interpret.fanova.local_linear_fi", "LocalLinearFeatureImportance"),
        qv::import_from("quorvel.testsuite.interpret.tessaly.llm_pc", "LLMParallelCoordinate"),
        qv::import_from("quorvel.testsuite.interpret.tessaly.llm_profile", "LLMProfile"),
        qv::import_from("quorvel.testsuite.interpret.tessaly.llm_summary", "LLMSummary"),
        qv::import_from("quorvel.testsuite.interpret.tessaly.llm_violin", "LLMViolin"));
}

const char* const kClassDoc =
    "The interpreter of a fitted ReLU network as local linear models.\n"
    "\n"
    "Every distinct on/off pattern of the hidden units (a unit is on when its pre-activation is\n"
    "at least 0) is a region where the network's raw output is x . w + b exactly. `fit` numbers\n"
    "the regions of the fitting rows by their row counts, largest first; later lookups append the\n"
    "patterns they meet first, again largest first (equal counts in order of their first row).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet\n"
    "model : QvReLUDNNRegressor or QvReLUDNNClassifier, fitted";

// Registers construction, pattern and lookup methods. Each lambda reads its arguments by the names
// in the signature string, so the two must be changed together.
void define_engine(qv::ClassBuilder& cls) {
    // Only stores the two objects; the network is not read until fit, so methods that need
    // weights_ or the catalogue work only after it.
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.self().attr("dataset") = a["dataset"];
        a.self().attr("model") = a["model"];
    });
    cls.method(
        "_mask_conf", "self, conf", [](qv::Args& a) { return mask_conf(a.self(), a["conf"]); },
        "Copies of the weight matrices with the rows of the pattern's inactive units set to zero.");
    cls.method(
        "_get_confs", "self, x", [](qv::Args& a) { return get_confs(a.self(), a["x"]); },
        "The activation patterns of the rows of x: an n x lenconf_ uint8 matrix of 0 and 1.");
    cls.method(
        "_update_eqns", "self, key, conf", [](qv::Args& a) { update_eqns(a.self(), a["key"], a["conf"]); },
        "Store the region record {\"conf\", \"w\", \"b\"} of the pattern `conf` under `key` in eqns_.");
    cls.method(
        "_lookup_table", "self, x", [](qv::Args& a) { return lookup_table(a.self(), a["x"]); },
        "The region index of every row of x (int64), adding the patterns not yet in the catalogue as\n"
        "new regions, largest first.");
}

// Registers what is built on the catalogue: importances, statistics, summaries and fit. The
// implementations above call one another by these Python names, so renaming one here breaks those
// calls.
void define_statistics(qv::ClassBuilder& cls) {
    cls.method(
        "calculate_fi", "self, X", [](qv::Args& a) { return calculate_fi(a.self(), a["X"]); },
        "Update the feature importance using custom data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "X : np.ndarray of shape (n_samples, n_features)\n"
        "    Data features.");
    cls.method(
        "calculate_local_fi", "self, X", [](qv::Args& a) { return calculate_local_fi(a.self(), a["X"]); },
        "Extract the LLM of a given sample.");
    cls.method(
        "calculate_local_linear_fi", "self, X",
        [](qv::Args& a) { return calculate_local_linear_fi(a.self(), a["X"]); }, "Extract the LLM of a given sample");
    // Counts the records in eqns_ and not n_confs_, so it also sees a record that _update_eqns
    // stored under a new key.
    cls.method(
        "get_nllms", "self", [](qv::Args& a) { return py::int_(py::len(a.self().attr("eqns_"))); },
        "The number of regions in the catalogue.");
    cls.method(
        "get_all_bias_weight", "self", [](qv::Args& a) { return all_bias_weight(a.self()); },
        "Extract the LLM bias and coefficient matrix");
    cls.method(
        "get_llm_statistics", "self, X, y", [](qv::Args& a) { return llm_statistics(a.self(), a["X"], a["y"]); },
        "Extract the sample index of samples of each LLM");
    // The two summarizers share summary_table and differ only in the flag, false for MSE and true
    // for AUC.
    cls.method("summarize_regressor", "self, X, y, sample_weight", [](qv::Args& a) {
        return summary_table(a.self(), a["X"], a["y"], a["sample_weight"], false);
    });
    cls.method("summarize_classifier", "self, X, y, sample_weight", [](qv::Args& a) {
        return summary_table(a.self(), a["X"], a["y"], a["sample_weight"], true);
    });
    cls.method("summarize", "self, X, y, sample_weight", [](qv::Args& a) {
        return summarize(a.self(), a["X"], a["y"], a["sample_weight"]);
    });
    cls.method(
        "fit", "self, X", [](qv::Args& a) { fit(a.self(), a["X"]); },
        "Build the region catalogue afresh from the model's weights and the rows of X.");
}

}  // namespace

QV_MODULE(self_module.name) {
    // The helpers look up copy, roc_auc_score, REGRESSION and CLASSIFICATION on this module by
    // name when they run, so these bindings must keep their names.
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.set("copy", qv::import_owned("copy"));
    m.bind_from("sklearn.metrics", "mean_squared_error");
    m.bind_from("sklearn.metrics", "roc_auc_score");
    m.bind_from("quorvel.utils.constants", "REGRESSION");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION");
    // bases() imports the six base classes while this module is being set up. Both define calls
    // come before build, so the class is complete when it is built.
    auto cls = m.cls("InterpretReLUDNN", bases(), kClassDoc);
    define_engine(cls);
    define_statistics(cls);
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::tessaly::base
