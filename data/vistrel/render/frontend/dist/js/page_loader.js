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
function vistrel_fit_toolbox(chart) {
    if (!chart || chart.getWidth() >= 420) return;
    var toolbox = chart.getOption().toolbox;
    if (!toolbox || !toolbox.length || !toolbox[0].show) return;
    chart.setOption({toolbox: {itemSize: 11, itemGap: 4}});
}
