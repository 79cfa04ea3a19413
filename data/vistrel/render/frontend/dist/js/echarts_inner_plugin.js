// Page functions of the pop-up chart page, which the standalone page shows
// in a frame.

// Escape inside the pop-up closes it.
document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && window.parent !== window) window.parent.postMessage('vistrel-close-popup', '*');
});
