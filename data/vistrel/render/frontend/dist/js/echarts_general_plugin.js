// Page functions that every chart page runs on its option before drawing.
// Each takes the option and returns the option to use next. The chart
// instance is the page variable myChart, created before these run.

// Value y axes show very large and very small numbers in scientific notation.
function support_scientific_notation(option) {
    vistrel_each(option['yAxis'], function (axis) {
        if (axis['type'] !== 'value') return;
        axis['axisLabel'] = axis['axisLabel'] || {};
        if (!axis['axisLabel']['formatter']) axis['axisLabel']['formatter'] = vistrel_format_number;
    });
    return option;
}

// Long category labels are cut to 15 characters; the tooltip shows them whole.
function custom_axis_label(option) {
    ['xAxis', 'yAxis'].forEach(function (key) {
        vistrel_each(option[key], function (axis) {
            if (axis['type'] !== 'category') return;
            var label = axis['axisLabel'] = axis['axisLabel'] || {};
            if (label['formatter'] || label['width']) return;
            label['formatter'] = function (value) {
                var text = String(value);
                return text.length > 15 ? text.slice(0, 14) + '\u2026' : text;
            };
        });
    });
    return option;
}

// 3-D value axes leave out the labels at their two ends, which collide at
// the corners of the box.
function hide_min_max_axis_label(option) {
    ['xAxis3D', 'yAxis3D', 'zAxis3D'].forEach(function (key) {
        vistrel_each(option[key], function (axis) {
            if (axis['type'] && axis['type'] !== 'value') return;
            if (typeof axis['min'] !== 'number' || typeof axis['max'] !== 'number') return;
            var label = axis['axisLabel'] = axis['axisLabel'] || {};
            if (label['formatter']) return;
            var min = axis['min'];
            var max = axis['max'];
            label['formatter'] = function (value) {
                return value === min || value === max ? '' : vistrel_format_number(value);
            };
        });
    });
    return option;
}

// Applies the tooltip's own entries: "custom_tooltip" asks for a tooltip
// listing the series, the item and its first `dimension` values; "precision"
// rounds the numbers shown to that many decimals.
function custom_tooltip(option, dimension) {
    var tooltip = option['tooltip'];
    if (!tooltip || typeof tooltip !== 'object' || Array.isArray(tooltip)) return option;
    var precision = tooltip['precision'];
    var show = function (value) {
        if (typeof value === 'number' && typeof precision === 'number') return String(Number(value.toFixed(precision)));
        return typeof value === 'number' ? vistrel_format_number(value) : String(value);
    };
    if (tooltip['custom_tooltip']) {
        tooltip['formatter'] = function (params) {
            return (Array.isArray(params) ? params : [params]).map(function (item) {
                var values = Array.isArray(item.value) ? item.value.slice(0, dimension) : [item.value];
                var head = item.seriesName ? vistrel_escape_html(item.seriesName) + '<br/>' : '';
                var name = item.name ? vistrel_escape_html(item.name) + ': ' : '';
                return (item.marker || '') + head + name + values.map(show).map(vistrel_escape_html).join(', ');
            }).join('<br/>');
        };
    } else if (typeof precision === 'number' && !tooltip['valueFormatter']) {
        tooltip['valueFormatter'] = show;
    }
    return option;
}

// Scatter series without a symbol size get smaller points the more points
// they hold.
function custom_scatter_size(option) {
    vistrel_each(option['series'], function (series) {
        if (series['type'] !== 'scatter' || series['symbolSize'] !== undefined) return;
        var count = (series['data'] || []).length;
        series['symbolSize'] = Math.max(3, Math.min(10, Math.round(12 - 2 * Math.log10(count + 1))));
    });
    return option;
}

// Scatter labels that are switched on show the name of their item.
function show_scatter_label(option) {
    vistrel_each(option['series'], function (series) {
        if (series['type'] !== 'scatter') return;
        var label = series['label'];
        if (!label || !label['show'] || label['formatter']) return;
        label['formatter'] = function (item) { return item.name || ''; };
    });
    return option;
}

// Titles and legends shrink with charts narrower than 800 pixels.
function auto_component_size(option) {
    if (typeof myChart === 'undefined' || !myChart) return option;
    var scale = Math.max(0.6, Math.min(1, myChart.getWidth() / 800));
    if (scale >= 1) return option;
    vistrel_each(option['title'], function (title) {
        var style = title['textStyle'] = title['textStyle'] || {};
        style['fontSize'] = Math.round((style['fontSize'] || 18) * scale);
    });
    vistrel_each(option['legend'], function (legend) {
        var style = legend['textStyle'] = legend['textStyle'] || {};
        style['fontSize'] = Math.round((style['fontSize'] || 12) * scale);
        legend['itemWidth'] = Math.round(25 * scale);
        legend['itemHeight'] = Math.round(14 * scale);
    });
    return option;
}

// Posts a chart event of `option` with `input` and shows the answer's HTML
// in the element the answer names.
function vistrel_send_event(option, input) {
    var event = option['event'] || {};
    return vistrel_post(option, '/function/js_call_python_function', {
        event_id: event['event_id'],
        js_func_input: input
    }).then(function (answer) {
        return vistrel_show_html(answer['link_id'], answer['html']);
    }).catch(function (error) {
        console.error('vistrel: the chart event was not handled: ' + error);
    });
}

// A single selection on a bar series whose one item is coloured apart from
// the others, which all share one colour (or none), moves that highlight to
// the clicked item: it marks what the linked chart draws, which the click
// changes. A series coloured any other way keeps its colours.
function bar_colour(item) {
    return item && typeof item === 'object' && item.itemStyle && item.itemStyle.color ? item.itemStyle.color : '';
}

function move_bar_highlight(chart, params) {
    if (params.componentType !== 'series' || params.seriesType !== 'bar') return;
    var all = chart.getOption()['series'] || [];
    var data = (all[params.seriesIndex] || {})['data'];
    if (!data || data.length < 3) return;
    var counts = {};
    data.forEach(function (item) { var c = bar_colour(item); counts[c] = (counts[c] || 0) + 1; });
    var colours = Object.keys(counts);
    if (colours.length !== 2) return;
    var highlight = counts[colours[0]] === 1 ? colours[0] : counts[colours[1]] === 1 ? colours[1] : null;
    if (highlight === null || highlight === '') return;
    var plain = colours[0] === highlight ? colours[1] : colours[0];
    var marked = data.findIndex(function (item) { return bar_colour(item) === highlight; });
    if (marked === params.dataIndex) return;
    var recolour = function (item, colour) {
        var copy = item && typeof item === 'object' ? JSON.parse(JSON.stringify(item)) : {value: item};
        copy.itemStyle = copy.itemStyle || {};
        if (colour) copy.itemStyle.color = colour;
        else delete copy.itemStyle.color;
        return copy;
    };
    var moved = data.map(function (item, index) {
        if (index === marked) return recolour(item, plain);
        if (index === params.dataIndex) return recolour(item, highlight);
        return item;
    });
    var patch = all.map(function () { return {}; });
    patch[params.seriesIndex] = {data: moved};
    chart.setOption({series: patch});
}

// A click on an item sends the item's name (its index when it has none).
function support_click_event(option) {
    var chart = myChart;
    chart.on('click', function (params) {
        var name = params.name !== undefined && params.name !== '' ? params.name : params.dataIndex;
        var event = option['event'] || {};
        if (event['task'] === undefined || event['task'] === 'singleselect') move_bar_highlight(chart, params);
        vistrel_send_event(option, {selected: name});
    });
    return option;
}

// A brush selection sends the names (or indices) of the selected items, once
// the selection has rested for a moment and only when it changed.
function support_brush_event(option) {
    var chart = myChart;
    var timer = null;
    var last = '[]';
    chart.on('brushselected', function (params) {
        var batch = (params.batch && params.batch[0]) || {selected: []};
        var series = chart.getOption()['series'] || [];
        var selected = [];
        batch.selected.forEach(function (part) {
            var data = (series[part.seriesIndex] || {})['data'] || [];
            part.dataIndex.forEach(function (index) {
                var item = data[index];
                selected.push(item && typeof item === 'object' && item.name !== undefined ? item.name : index);
            });
        });
        clearTimeout(timer);
        timer = setTimeout(function () {
            var text = JSON.stringify(selected);
            if (text === last) return;
            last = text;
            vistrel_send_event(option, {selected: selected});
        }, 300);
    });
    return option;
}

// Reports the browser's screen size to the kernel (record "screen_size").
// Only the screen probe reports: the page that draws no chart (it has no
// chart instance), whose answer the dashboard waits for before it empties
// the probe's output. A chart kept in a saved notebook so never calls a
// chart server that may be gone when the notebook is opened again.
function getScreenSize(option) {
    if (typeof myChart !== 'undefined' && myChart) return option;
    vistrel_post(option, '/function/js_result_save', {
        event_id: 'screen_size',
        js_func_input: {height: window.screen.height, width: window.screen.width}
    }).catch(function () {});
    return option;
}
