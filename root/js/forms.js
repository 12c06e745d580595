// What every page shares:
// - a form whose button or form element carries "data-confirm" asks that
//   question first;
// - a form is sent once: a double click sends it once and asks once (its
//   second click is dropped), and the page that answers has fresh forms;
// - a form with "data-busy" shows that text beside its button while its
//   answer is awaited, and a further click shows "data-running" there, so
//   that a long wait (a connectivity test) never looks like nothing;
// - after a refused form the list of its errors takes the focus;
// - the end of a large log opens at its newest line.
(function () {
  'use strict';
  // The second click of a double click: the first has sent the form or
  // asked its question already.
  document.addEventListener('click', function (event) {
    if (event.detail < 2) return;
    var button = event.target.closest && event.target.closest('button, input[type="submit"]');
    if (button && button.form) event.preventDefault();
  }, true);

  function note(form, text) {
    var shown = form.querySelector('.busy-note');
    if (!shown) {
      shown = document.createElement('span');
      shown.className = 'busy-note';
      shown.setAttribute('role', 'status');
      form.appendChild(shown);
    }
    shown.textContent = text;
  }

  document.addEventListener('submit', function (event) {
    var form = event.target;
    var button = event.submitter;
    if (form.getAttribute('data-sent')) {
      event.preventDefault();
      var running = form.getAttribute('data-running');
      if (running) note(form, running);
      return;
    }
    var question = (button && button.getAttribute('data-confirm')) || form.getAttribute('data-confirm');
    if (question && !window.confirm(question)) {
      event.preventDefault();
      return;
    }
    form.setAttribute('data-sent', 'yes');
    var busy = form.getAttribute('data-busy');
    if (busy) {
      if (button) button.setAttribute('aria-busy', 'true');
      form.classList.add('busy');
      note(form, busy);
    }
  });
  // A page shown again from the browser's history may be sent again.
  window.addEventListener('pageshow', function () {
    var sent = document.querySelectorAll('form[data-sent]');
    for (var i = 0; i < sent.length; i++) {
      sent[i].removeAttribute('data-sent');
      sent[i].classList.remove('busy');
      var shown = sent[i].querySelector('.busy-note');
      if (shown) shown.remove();
      var waiting = sent[i].querySelector('[aria-busy]');
      if (waiting) waiting.removeAttribute('aria-busy');
    }
  });

  document.addEventListener('DOMContentLoaded', function () {
    var summary = document.getElementById('error-summary');
    if (summary) {
      summary.focus();
      return;
    }
    var log = document.querySelector('pre.log');
    if (log && !location.hash) log.scrollIntoView({ block: 'end' });
  });
})();
