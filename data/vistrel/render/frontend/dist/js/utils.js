// Helpers of the chart page scripts. The page calls that follow these
// scripts pass arguments as "name=value", which assigns page variables, so
// nothing here may switch on strict mode.

// Escapes text for HTML element content.
function vistrel_escape_html(text) {
    return String(text)
        .replace(/&/g, '&amp;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;')
        .replace(/'/g, '&#39;');
}

// Calls `visit` on `items` when it is one object, or on each of its entries
// when it is a list; none does nothing.
function vistrel_each(items, visit) {
    if (items === undefined || items === null) return;
    (Array.isArray(items) ? items : [items]).forEach(function (item) {
        if (item && typeof item === 'object') visit(item);
    });
}

// A number as an axis or tooltip shows it: very large and very small
// magnitudes in scientific notation, others as they are.
function vistrel_format_number(value) {
    if (typeof value !== 'number' || !isFinite(value) || value === 0) return String(value);
    var size = Math.abs(value);
    if (size >= 1e5 || size < 1e-3) {
        return value.toExponential(2).replace(/\.?0+e/, 'e');
    }
    return String(Number(value.toPrecision(6)));
}

// Sends `body` as JSON to `route` of the local chart server whose port the
// page option holds; resolves to the server's JSON answer.
function vistrel_post(option, route, body) {
    var url = 'http://127.0.0.1:' + option['port'] + route;
    return fetch(url, {
        method: 'POST',
        headers: {
            'Content-Type': 'application/json',
            'X-Vistrel-Key': String(option['server_key'] || '')
        },
        body: JSON.stringify(body)
    }).then(function (response) {
        if (!response.ok) throw new Error('the chart server answered ' + response.status);
        return response.json();
    });
}

// Shows `html` (as a rule a whole chart page) in the element with the id
// `element_id`. Its scripts run one after another in document order, each
// external one once it has loaded. Resolves to false when there is no such
// element.
function vistrel_show_html(element_id, html) {
    var element = document.getElementById(element_id);
    if (!element) return Promise.resolve(false);
    var holder = document.createElement('div');
    holder.innerHTML = html;
    var scripts = Array.prototype.slice.call(holder.querySelectorAll('script'));
    scripts.forEach(function (script) { script.parentNode.removeChild(script); });
    element.innerHTML = '';
    while (holder.firstChild) element.appendChild(holder.firstChild);
    return scripts.reduce(function (previous, old) {
        return previous.then(function () {
            return new Promise(function (resolve) {
                var script = document.createElement('script');
                Array.prototype.forEach.call(old.attributes, function (attribute) {
                    script.setAttribute(attribute.name, attribute.value);
                });
                if (old.src) {
                    script.onload = resolve;
                    script.onerror = resolve;
                    element.appendChild(script);
                } else {
                    script.text = old.textContent;
                    element.appendChild(script);
                    resolve();
                }
            });
        });
    }, Promise.resolve()).then(function () { return true; });
}
