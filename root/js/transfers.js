// Refreshes the rows of the transfers page shown in place every few
// seconds, so progress shows without reloading the page. Only that page's
// rows are fetched, and not while the tab is hidden.
(function () {
  'use strict';
  var rows = document.getElementById('transfer-rows');
  if (!rows || !window.fetch || !window.DOMParser) return;
  var table = rows.closest('table');
  var page = (table && table.getAttribute('data-page')) || '1';
  var busy = false;
  function refresh() {
    if (busy || document.hidden) return;
    busy = true;
    fetch('/transfers?part=rows&page=' + encodeURIComponent(page), { credentials: 'same-origin', cache: 'no-store' })
      .then(function (r) { return r.ok ? r.text() : null; })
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
