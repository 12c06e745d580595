// Reloads the rows of the transfers table in place every few seconds, so
// progress shows without reloading the page.
(function () {
  'use strict';
  var rows = document.getElementById('transfer-rows');
  if (!rows || !window.fetch || !window.DOMParser) return;
  var busy = false;
  function refresh() {
    if (busy || document.hidden) return;
    busy = true;
    fetch('/transfers', { credentials: 'same-origin', cache: 'no-store' })
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (html) {
        if (html === null) return;
        var fresh = new DOMParser().parseFromString(html, 'text/html').getElementById('transfer-rows');
        if (fresh) rows.replaceChildren.apply(rows, Array.prototype.slice.call(fresh.childNodes));
      })
      .catch(function () {})
      .then(function () { busy = false; });
  }
  setInterval(refresh, 2000);
})();
