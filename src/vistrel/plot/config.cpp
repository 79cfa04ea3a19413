// Default margins, font sizes and colour palettes of the charting library.
#include "prelude.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace vistrel::plot::config {

namespace {

// Publishes the chart defaults as module attributes: margins, font sizes, fixed palettes and a
// table of Blues shades by count. The fixed palettes are copied from constant arrays into Python
// lists. The Blues table is computed once, when the module is set up: nine anchor colours are
// interpolated into a lookup table, which is then sampled for each row and formatted as hex text.
// The figure module reads several of these attributes by name.
const char* const kQualitative[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#e377c2", "#9467bd",
                                    "#d62728", "#8c564b", "#bcbd22", "#17becf", "#7f7f7f"};

const char* const kSequential[] = {"#440154", "#481467", "#482576", "#453781", "#404688", "#39558c", "#33638d",
                                   "#2d718e", "#287d8e", "#238a8d", "#1f968b", "#20a386", "#29af7f", "#3dbc74",
                                   "#56c667", "#75d054", "#95d840", "#bade28", "#dde318", "#fde725"};

// Runs from the red end to the blue end, the reverse of the usual Turbo direction.
const char* const kTurbo[] = {"#7a0403", "#880802", "#950d01", "#a11201", "#ac1701", "#b71d02", "#c12302", "#ca2a04",
                              "#d23105", "#da3907", "#e14109", "#e7490c", "#ec530f", "#f15d13", "#f56918", "#f9751d",
                              "#fc8423", "#fe9029", "#fe9b2d", "#fea732", "#fcb136", "#faba39", "#f6c33a", "#f1cb3a",
                              "#ebd339", "#e3db38", "#dbe236", "#d2e935", "#c8ef34", "#bef434", "#b4f836", "#a9fb39",
                              "#9cfe40", "#8fff49", "#80ff53", "#71fe5f", "#61fc6c", "#52fa7a", "#43f787", "#35f394",
                              "#2aefa1", "#20eaac", "#1ae4b6", "#18dec0", "#18d7ca", "#1bd0d5", "#20c7df", "#27bee9",
                              "#2fb2f4", "#37a8fa", "#3d9efe", "#4294ff", "#458afc", "#4680f6", "#4776ee", "#466be3",
                              "#4661d6", "#4456c7", "#424bb5", "#4040a2", "#3d358b", "#392a73", "#351e58", "#30123b"};

// The nine-class Blues scheme, lightest first, as 8-bit channels.
constexpr std::array<std::array<int, 3>, 9> kBlues = {{{247, 251, 255},
                                                       {222, 235, 247},
                                                       {198, 219, 239},
                                                       {158, 202, 225},
                                                       {107, 174, 214},
                                                       {66, 146, 198},
                                                       {33, 113, 181},
                                                       {8, 81, 156},
                                                       {8, 48, 107}}};

constexpr int kLutSize = 256;

// The 256-entry lookup table of the Blues scale: the nine colours at
// equally spaced positions, interpolated linearly (the same arithmetic as
// matplotlib's segmented colour maps, so the entries agree bit for bit).
std::array<std::array<double, 3>, kLutSize> blues_lut() {
    constexpr int n = static_cast<int>(kBlues.size());
    std::array<double, n> x{};
    const double seg = 1.0 / (n - 1);
    // Anchor positions on the 0..255 index scale, 31.875 apart: 0, 31.875, 63.75, ..., 255. The
    // last is pinned to exactly 255, so the search below finds an upper anchor for each inner
    // entry.
    for (int k = 0; k < n; ++k) x[k] = (k == n - 1 ? 1.0 : k * seg) * (kLutSize - 1);
    std::array<std::array<double, 3>, kLutSize> lut{};
    const double step = 1.0 / (kLutSize - 1);
    for (int c = 0; c < 3; ++c) {
        // Both ends are copied directly, since entry 0 has no anchor below it to interpolate from.
        lut[0][c] = kBlues[0][c] / 255.0;
        lut[kLutSize - 1][c] = kBlues[n - 1][c] / 255.0;
    }
    for (int i = 1; i < kLutSize - 1; ++i) {
        // Not simplified to i: the floating-point product can differ from it in the last bit,
        // which would break the exact agreement.
        double xi = (kLutSize - 1) * (i * step);
        // As xi lies strictly between 0 and 255, ind ends in 1..8 and both ind - 1 and ind are
        // valid. For i = 1, ind is 1 and distance about 0.031, so red is about 247 - 0.031 * 25 =
        // 246.2.
        int ind = 0;
        while (ind < n && x[ind] < xi) ++ind;  // first position with x >= xi
        double distance = (xi - x[ind - 1]) / (x[ind] - x[ind - 1]);
        for (int c = 0; c < 3; ++c) {
            double lo = kBlues[ind - 1][c] / 255.0, hi = kBlues[ind][c] / 255.0;
            double v = distance * (hi - lo) + lo;
            lut[i][c] = std::min(1.0, std::max(0.0, v));
        }
    }
    return lut;
}

// Expects channels in 0..1, as the table's clamping ensures: a larger value could need three hex
// digits and be cut off by the buffer, which holds "#", six digits and the terminator. A channel
// of 0.5 gives 127.5, rounded to 128, or "80".
std::string hex_colour(const std::array<double, 3>& rgb) {
    char buf[8];
    int ch[3];
    // Round half to even, as the interpreter's round() does.
    for (int c = 0; c < 3; ++c) ch[c] = static_cast<int>(std::nearbyint(rgb[c] * 255));
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch[0], ch[1], ch[2]);
    return buf;
}

template <std::size_t N>
py::list str_list(const char* const (&items)[N]) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

}  // namespace

QV_MODULE("vistrel.plot.config") {
    // Figure.set_legend reads both margins: a location containing "outer" takes the 20% one,
    // whichever side it names, and others take 15%.
    m.set("DEFAULT_MARGIN_WIDTH", py::str("15%"));
    m.set("DEFAULT_RIGHT_MARGIN", py::str("20%"));
    m.set("DEFAULT_LABEL_SIZE", py::int_(12));
    m.set("DEFAULT_TITLE_SIZE", py::int_(15));

    py::list qualitative = str_list(kQualitative);
    m.set("DEFAULT_QUALITATIVE_PALETTE", qualitative);
    py::list opacity;
    // Appends an alpha byte, b3 = 179 of 255 or about 70% opacity: "#1f77b4" becomes "#1f77b4b3".
    for (auto c : qualitative) opacity.append(py::str(c) + py::str("b3"));
    m.set("DEFAULT_OPACITY_PALETTE", opacity);
    // The figure module looks this name up with the same spelling, so renaming it must be done in
    // both places.
    m.set("DEFAULT_SQUENCIAL_PALETTE", str_list(kSequential));
    m.set("TURBO_PALETTE", str_list(kTurbo));

    // Row k: k shades sampled at k/(k+1), ..., 1/(k+1), darkest first.
    const auto lut = blues_lut();
    py::dict blues;
    for (int k = 1; k <= 29; ++k) {
        py::list row;
        for (int j = k; j >= 1; --j) {
            // For k = 3 the positions are 192, 128 and 64. Over all rows the indices stay within 8
            // (1/30) and 247 (29/30), so the palest and darkest ends of the scale are left out.
            double pos = static_cast<double>(j) / (k + 1) * kLutSize;
            int idx = std::min(kLutSize - 1, static_cast<int>(std::floor(pos)));
            row.append(py::str(hex_colour(lut[idx])));
        }
        // Keys are the integers 1 to 29; the dict has no row for zero or for larger counts.
        blues[py::int_(k)] = row;
    }
    m.set("blues_colormap", blues);
}

}  // namespace vistrel::plot::config
