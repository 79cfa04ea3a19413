// Starts the drawing of a chart page. A notebook page holds many chart
// outputs; the chart libraries are defined by the first output of a kernel
// session that needs them (window.echarts and the others), and every later
// output reuses them. A chart is drawn once
//   - its libraries are defined: an output that comes before the defining
//     one (or whose defining output was cleared) waits; after a few seconds
//     it asks the kernel's chart server for them, and when that server does
//     not answer either, its box says which library is missing;
//   - its element is in the page: an output's elements may join the page
//     after its script runs;
//   - its box has a size: a chart box in a widget that is not shown yet is
//     0 by 0, and a chart started there would stay blank.

var vistrel_libraries = [
    {name: 'echarts', route: '/resources/echarts_js'},
    {name: 'echarts-gl', route: '/resources/echarts_gl_js'},
    {name: 'dat', route: '/resources/dat_js'},
    {name: 'echarts-wordcloud', route: '/resources/echarts_wc_js'}
];

// The names of the chart libraries not yet defined in this window.
function vistrel_missing_libraries() {
    return vistrel_libraries.filter(function (library) {
        return typeof window[library.name] === 'undefined';
    });
}

// Loads the missing libraries from the chart server on `port`, one after
// the other (the extensions need echarts), once per window and port.
// Calls `done(failed)` with the names that could not be loaded.
function vistrel_request_libraries(port, done) {
    var requests = window.vistrel_library_requests = window.vistrel_library_requests || {};
    var key = String(port);
    if (!requests[key]) {
        var waiting = [];
        requests[key] = waiting;
        var failed = [];
        var missing = vistrel_missing_libraries();
        var next = function (index) {
            if (index >= missing.length || !port) {
                if (!port) failed = missing.map(function (library) { return library.name; });
                waiting.finished = failed;
                waiting.forEach(function (callback) { callback(failed); });
                return;
            }
            var script = document.createElement('script');
            script.src = 'http://127.0.0.1:' + port + missing[index].route;
            script.onload = function () { next(index + 1); };
            script.onerror = function () {
                failed.push(missing[index].name);
                next(index + 1);
            };
            document.head.appendChild(script);
        };
        next(0);
    }
    var list = requests[key];
    if (list.finished) done(list.finished);
    else list.push(done);
}

// Runs `draw(box)` once the libraries are defined, the element `target_id`
// is in the page and has a size. `port` is the chart server of the kernel
// that made the page.
function vistrel_when_ready(target_id, port, draw) {
    var started = Date.now();
    var asked = false;
    var warned = false;
    var note = null;
    var observer = null;
    var show_note = function (box, text) {
        if (!note) {
            note = document.createElement('div');
            note.className = 'vistrel-chart-note';
            note.style.cssText = 'padding: 8px; font: 13px sans-serif; color: #a94442;';
            box.appendChild(note);
        }
        note.textContent = text;
    };
    var attempt = function () {
        var box = document.getElementById(target_id);
        if (!box) {
            if (!warned && Date.now() - started > 10000) {
                warned = true;
                console.warn('vistrel: the chart waits for its element "' + target_id + '", which is not in the page');
            }
            // An output removed before it was shown never gets its
            // element: after a while it looks less often.
            setTimeout(attempt, Date.now() - started > 10000 ? 1000 : 100);
            return;
        }
        var missing = vistrel_missing_libraries();
        if (missing.length) {
            if (!asked && Date.now() - started > 3000) {
                asked = true;
                vistrel_request_libraries(port, function (failed) {
                    if (!failed.length || !vistrel_missing_libraries().length) return;
                    show_note(box, 'This chart cannot be drawn: the chart libraries (' + failed.join(', ') +
                        ') are not on this page and the chart server that made it does not answer. ' +
                        'The notebook output that carried them was cleared or not saved: run this cell ' +
                        'again (after restarting the kernel, if it is the first chart of the session).');
                });
            }
            setTimeout(attempt, asked ? 500 : 50);
            return;
        }
        if (!(box.clientWidth > 0 && box.clientHeight > 0)) {
            if (typeof ResizeObserver === 'undefined') {
                setTimeout(attempt, 200);
            } else if (!observer) {
                observer = new ResizeObserver(function () {
                    if (box.clientWidth > 0 && box.clientHeight > 0) {
                        observer.disconnect();
                        attempt();
                    }
                });
                observer.observe(box);
            }
            return;
        }
        if (note && note.parentNode) note.parentNode.removeChild(note);
        draw(box);
    };
    attempt();
}

// A narrow chart's toolbox takes smaller icons, so that it stays clear of a
// title centred above the plot: at full size the four icons of a chart
// about 300 pixels wide reach under the title's last letters.
// A chart that grows past that width again gets its own icon size back.
function vistrel_fit_toolbox(chart) {
    var narrow = chart.getWidth() < 420;
    if (narrow === !!chart.vistrel_toolbox_size) return;
    var toolbox = chart.getOption().toolbox;
    if (!toolbox || !toolbox.length || !toolbox[0].show) return;
    if (narrow) {
        chart.vistrel_toolbox_size = {itemSize: toolbox[0].itemSize, itemGap: toolbox[0].itemGap};
        chart.setOption({toolbox: {itemSize: 11, itemGap: 4}});
    } else {
        chart.setOption({toolbox: chart.vistrel_toolbox_size});
        chart.vistrel_toolbox_size = null;
    }
}

// The width of `text` in pixels in the font of the text style `style`.
function vistrel_text_width(text, style) {
    style = style || {};
    var canvas = vistrel_text_width.canvas || (vistrel_text_width.canvas = document.createElement('canvas'));
    var context = canvas.getContext('2d');
    context.font = [style.fontStyle || 'normal', style.fontWeight || 'normal', (style.fontSize || 12) + 'px',
                    style.fontFamily || 'sans-serif'].join(' ');
    return context.measureText(String(text)).width;
}

// A length of the option (a number of pixels, or a text in pixels or in
// percent of `whole`) in pixels; null for any other ("auto", unset).
function vistrel_pixels(value, whole) {
    if (typeof value === 'number') return value;
    if (typeof value !== 'string') return null;
    if (/^-?\d+(\.\d+)?%$/.test(value)) return parseFloat(value) / 100 * whole;
    if (/^-?\d+(\.\d+)?(px)?$/.test(value)) return parseFloat(value);
    return null;
}

// The pixels a vertical legend or visual map at the chart's right takes from
// the right edge, measured from its texts; 0 for any other component.
function vistrel_right_box(chart, component, kind) {
    if (component.show === false || vistrel_pixels(component.left, 1) !== null) return 0;
    var right = vistrel_pixels(component.right, chart.getWidth());
    if (right === null) return 0;
    var padding = [].concat(component.padding === undefined ? 5 : component.padding);
    var sides = (padding.length === 1 ? 2 * padding[0] : padding[1] + padding[padding.length === 2 ? 1 : 3]);
    var style = component.textStyle || {};
    var widest = 0;
    if (kind === 'legend') {
        if (component.orient !== 'vertical') return 0;
        var names = (component.data || []).map(function (item) {
            return item && typeof item === 'object' ? item.name : item;
        });
        if (!names.length) {
            names = (chart.getOption().series || []).map(function (series) { return series.name; });
        }
        names.forEach(function (name) {
            if (name !== undefined && name !== null) widest = Math.max(widest, vistrel_text_width(name, style));
        });
        return right + sides + (component.itemWidth || 25) + 5 + widest;
    }
    if (component.orient === 'horizontal') return 0;
    var precision = component.precision || 0;
    [component.min, component.max].concat(component.text || []).forEach(function (value) {
        if (value === undefined || value === null) return;
        var text = typeof value === 'number' ? value.toFixed(precision) : value;
        widest = Math.max(widest, vistrel_text_width(text, style));
    });
    // a continuous map's end labels sit beside its handles
    var handles = component.type === 'continuous' && component.calculable ? widest + 10 : 0;
    return right + sides + Math.max(component.itemWidth || 20, widest) + handles;
}

// The plot of a chart of one grid keeps clear of a vertical legend or
// visual map at its right, of its x axis's name below and of its y axis's
// name at its left (`option` is the page's own option). The chart's layout
// gives them margins in percent of its size, which on a narrow or short chart
// (or with long series names) are smaller than they are: they were drawn over
// the data, and the axis's name was cut at the chart's bottom edge. Each
// margin grows to what the measured texts need; none is narrowed.
function vistrel_fit_layout(chart, option) {
    var drawn = chart.getOption();
    var grids = drawn.grid || [];
    if (grids.length !== 1) return;
    var grid = grids[0], patch = {};
    var right = vistrel_pixels(grid.right, chart.getWidth());
    if (right !== null) {
        var needed = right;
        (drawn.legend || []).forEach(function (legend) {
            needed = Math.max(needed, vistrel_right_box(chart, legend, 'legend') + 6);
        });
        (drawn.visualMap || []).forEach(function (map) {
            needed = Math.max(needed, vistrel_right_box(chart, map, 'visualMap') + 6);
        });
        if (needed > right + 0.5) patch.right = Math.ceil(needed);
    }
    var bottom = vistrel_pixels(grid.bottom, chart.getHeight());
    var axis = (drawn.xAxis || [])[0];
    if (bottom !== null && grid.containLabel && axis && axis.name && axis.show !== false &&
        axis.position !== 'top' && (axis.nameLocation === 'middle' || axis.nameLocation === 'center')) {
        var label = axis.axisLabel || {};
        // the contained labels end this far below the axis line; the name
        // lies from its gap to its gap and its font size
        var labels = label.show === false || label.rotate ? 0 : (label.margin || 8) + (label.fontSize || 12);
        var name = (axis.nameGap || 15) + ((axis.nameTextStyle || {}).fontSize || 12) + 4;
        if (!label.rotate && name - labels > bottom + 0.5) patch.bottom = Math.ceil(name - labels);
    }
    // the y axis's name left of its labels, when the page set its gap from
    // the widest label ("auto": that label's width and 12 pixels)
    var left = vistrel_pixels(grid.left, chart.getWidth());
    var yaxis = (drawn.yAxis || [])[0], given = [].concat((option || {}).yAxis || [])[0];
    if (left !== null && grid.containLabel && yaxis && yaxis.name && yaxis.show !== false &&
        yaxis.position !== 'right' && (yaxis.nameLocation === 'middle' || yaxis.nameLocation === 'center') &&
        given && given.nameGap === 'auto' && typeof yaxis.nameGap === 'number') {
        var ylabel = yaxis.axisLabel || {};
        var widest = Math.max(0, yaxis.nameGap - 12);
        var ylabels = ylabel.show === false ? 0 : (ylabel.margin || 8) + widest;
        var yname = yaxis.nameGap + ((yaxis.nameTextStyle || {}).fontSize || 12) + 4;
        if (yname - ylabels > left + 0.5) patch.left = Math.ceil(yname - ylabels);
    }
    if (Object.keys(patch).length) chart.setOption({grid: patch});
}

// What a drawn chart's layout adds for its size (`option` the page's own);
// from then on the chart follows its box (a chart drawn while its output
// area was still being laid out, or whose window or side bar changes, takes
// the box's new size). The box keeps one observer, which follows the chart
// last drawn into it: a chart event's answer may draw again into the same
// element.
function vistrel_fit_chart(chart, option) {
    if (!chart) return;
    vistrel_fit_toolbox(chart);
    vistrel_fit_layout(chart, option);
    var box = chart.getDom();
    if (typeof ResizeObserver === 'undefined' || !box) return;
    box.vistrel_drawn = {chart: chart, option: option, size: [box.clientWidth, box.clientHeight]};
    if (box.vistrel_resizing) return;
    // The chart is resized in the next frame, not inside the observer's
    // call, where redrawing would report a loop of undelivered notifications.
    var follow = function () {
        var drawn = box.vistrel_drawn;
        if (drawn.chart.isDisposed()) return;
        if (!(box.clientWidth > 0 && box.clientHeight > 0)) return;
        if (box.clientWidth === drawn.size[0] && box.clientHeight === drawn.size[1]) return;
        drawn.size = [box.clientWidth, box.clientHeight];
        drawn.chart.resize();
        vistrel_fit_toolbox(drawn.chart);
        vistrel_fit_layout(drawn.chart, drawn.option);
    };
    box.vistrel_resizing = new ResizeObserver(function () { window.requestAnimationFrame(follow); });
    // observed from the next frame: a chart may be drawn inside another
    // observer's call (a box that was 0 by 0 until shown)
    window.requestAnimationFrame(function () { box.vistrel_resizing.observe(box); });
}
