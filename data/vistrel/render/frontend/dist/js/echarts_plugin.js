// Page functions of the standalone chart page only.

// Opens the pop-up page `inner_html` in a frame over the page, `width` by
// `height` (texts in "px"). Escape, the close button or a click beside the
// frame closes it.
function vistrel_open_popup(inner_html, height, width) {
    var size = function (text, fallback) { return /^\d+(\.\d+)?px$/.test(text) ? text : fallback; };
    var overlay = document.createElement('div');
    overlay.className = 'vistrel-popup';
    overlay.style.cssText = 'position: fixed; top: 0; left: 0; right: 0; bottom: 0; z-index: 10000; ' +
        'background: rgba(0, 0, 0, 0.4); display: flex; align-items: center; justify-content: center;';
    var frame = document.createElement('iframe');
    frame.style.cssText = 'border: 0; background: #fff; box-shadow: 0 4px 24px rgba(0, 0, 0, 0.3); ' +
        'width: ' + size(width, '800px') + '; height: ' + size(height, '600px') + ';';
    frame.srcdoc = inner_html;
    var button = document.createElement('button');
    button.textContent = '\u00d7';
    button.title = 'Close';
    button.style.cssText = 'position: absolute; top: 12px; right: 16px; font-size: 24px; border: 0; ' +
        'background: transparent; color: #fff; cursor: pointer;';
    var close = function () {
        window.removeEventListener('message', on_message);
        document.removeEventListener('keydown', on_key);
        if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
    };
    var on_message = function (event) {
        if (event.source === frame.contentWindow && event.data === 'vistrel-close-popup') close();
    };
    var on_key = function (event) { if (event.key === 'Escape') close(); };
    button.onclick = close;
    overlay.onclick = function (event) { if (event.target === overlay) close(); };
    window.addEventListener('message', on_message);
    document.addEventListener('keydown', on_key);
    overlay.appendChild(frame);
    overlay.appendChild(button);
    document.body.appendChild(overlay);
    return overlay;
}

// Adds a toolbox tool that opens the pop-up page.
function support_popup(option, height, width, inner_html) {
    var toolbox = option['toolbox'];
    if (!toolbox || typeof toolbox !== 'object') return option;
    var feature = toolbox['feature'] = toolbox['feature'] || {};
    feature['myPopup'] = {
        show: true,
        title: 'Pop-up',
        icon: 'path://M2,2H22V22H2Z M6,6H18V18H6Z',
        onclick: function () { vistrel_open_popup(inner_html, height, width); }
    };
    return option;
}

// The width of the widest label of axis `index` of `key`, in pixels.
function vistrel_axis_label_width(chart, key, index) {
    var labels = [];
    try {
        labels = chart.getModel().getComponent(key, index).axis.getViewLabels().map(function (label) {
            return label.formattedLabel;
        });
    } catch (error) {
        var axis = (chart.getOption()[key] || [])[index] || {};
        labels = (axis['data'] || []).map(function (item) {
            return String(item && typeof item === 'object' ? item.value : item);
        });
    }
    return labels.reduce(function (widest, text) {
        return Math.max(widest, vistrel_text_width(text, {fontSize: 12}));
    }, 0);
}

// Sets the name gap of each listed y axis of the drawn chart ("2d": yAxis,
// "3d": yAxis3D) to clear its widest label.
function auto_axis_namegap(echarts_instance, auto_axis_list, axis_type) {
    var key = axis_type === '3d' ? 'yAxis3D' : 'yAxis';
    var axes = echarts_instance.getOption()[key] || [];
    var update = axes.map(function () { return {}; });
    auto_axis_list.forEach(function (index) {
        if (index < update.length) {
            update[index] = {nameGap: Math.ceil(vistrel_axis_label_width(echarts_instance, key, index)) + 12};
        }
    });
    var patch = {};
    patch[key] = update;
    echarts_instance.setOption(patch);
}

// Sends the drawn chart as a PNG data URL to the server, which writes it to
// the option's "figname". Called on each "finished" event of the chart: a
// chart of the GL extension reports "finished" when its flat parts are
// drawn and again after each frame of its 3-D scene, so the image is taken
// once the chart has stayed finished for a second, and sent once.
function save_img(echarts_instance, option) {
    if (echarts_instance.vistrel_image_sent) return;
    clearTimeout(echarts_instance.vistrel_image_timer);
    echarts_instance.vistrel_image_timer = setTimeout(function () {
        echarts_instance.vistrel_image_sent = true;
        var url = echarts_instance.getDataURL({type: 'png', pixelRatio: 2, backgroundColor: '#fff'});
        vistrel_post(option, '/function/js_image_save', {
            figname: option['figname'],
            base64_str: url
        }).catch(function (error) {
            echarts_instance.vistrel_image_sent = false;
            console.error('vistrel: the chart image was not saved: ' + error);
        });
    }, 1000);
}

// A chart without animation is drawn inside setOption and reports
// "finished" there, before the page's closing calls can listen for it. A
// page that exports its image therefore starts listening here, before the
// option is applied; save_img sends the image once.
if (typeof myChart === 'object' && myChart && typeof option === 'object' && option && option['save_img']) {
    (function (chart, chart_option) {
        chart.on('finished', function () { save_img(chart, chart_option); });
    })(myChart, option);
}
