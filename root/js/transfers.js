// Refreshes the rows of the transfers page shown in place every few
// seconds, so progress shows without reloading the page. Each refresh asks
// with the tag of what the rows show (If-None-Match); the answer carries
// rows only when something changed, otherwise it is a bare 304. Only that
// page's rows are asked for, and not while the tab is hidden.
(function () {
  'use strict';
  var rows = document.getElementById('transfer-rows');
  if (!rows || !window.fetch || !window.DOMParser) return;
  var table = rows.closest('table');
  var page = (table && table.getAttribute('data-page')) || '1';
  var state = (table && table.getAttribute('data-state')) || '';
  var busy = false;
  function refresh() {
    if (busy || document.hidden) return;
    busy = true;
    var headers = state ? { 'If-None-Match': '"' + state + '"' } : {};
    fetch('/transfers?part=rows&page=' + encodeURIComponent(page),
          { credentials: 'same-origin', cache: 'no-store', headers: headers })
      .then(function (r) {
        if (r.status !== 200) return null;
        var tag = r.headers.get('ETag');
        if (tag) state = tag.replace(/^"|"$/g, '');
        return r.text();
      })
      .then(function (html) {
        if (html === null) return;
        var fresh = new DOMParser().parseFromString(html, 'text/html').getElementById('transfer-rows');
        if (fresh && fresh.innerHTML !== rows.innerHTML) {
          rows.replaceChildren.apply(rows, Array.prototype.slice.call(fresh.childNodes));
        }
      })
      .catch(function () {})
      .then(function () { busy = false; });
  }
  setInterval(refresh, 2000);
})();
