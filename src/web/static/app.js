// netroster page script: bulk selection and the bulk bar, the host table
// filter, confirmation dialogs and the inline row editor. Every behaviour is
// bound through ids, classes and data attributes; nothing inline.
(function () {
  'use strict';

  function rowShown(box) {
    var row = box.closest('tr');
    return !row || row.style.display !== 'none';
  }

  function bindBulk() {
    var form = document.getElementById('bulk-form');
    if (!form) return;
    var count = document.getElementById('bulk-count');
    var selectAll = document.getElementById('select-all');
    var apply = document.getElementById('bulk-apply');

    function checked() {
      return document.querySelectorAll('.host-check:checked').length;
    }
    function updateCount() {
      if (count) count.textContent = checked() + ' selected';
    }

    document.addEventListener('change', function (ev) {
      if (ev.target && ev.target.classList && ev.target.classList.contains('host-check')) {
        updateCount();
      }
    });

    if (selectAll) {
      selectAll.addEventListener('change', function () {
        document.querySelectorAll('.host-check').forEach(function (box) {
          if (rowShown(box)) box.checked = selectAll.checked;
        });
        updateCount();
      });
    }

    if (apply) {
      apply.addEventListener('click', function () {
        var select = document.getElementById('bulk-action-select');
        var action = select ? select.value : '';
        if (!action) {
          window.alert('Choose a bulk action');
          return;
        }
        var n = checked();
        if (n === 0) {
          window.alert('No hosts selected');
          return;
        }
        var text = action === 'delete' ? 'Delete selected hosts?'
          : action === 'set_comment' ? 'Set comment on selected hosts?'
          : 'Set tags on selected hosts?';
        text += ' (' + n + ' host' + (n === 1 ? '' : 's') + ')';
        if (!window.confirm(text)) return;
        var input = document.getElementById('bulk-value-input');
        var value = input ? input.value : '';
        document.getElementById('bulk-action').value = action;
        if (action === 'set_comment') document.getElementById('bulk-comments').value = value;
        if (action === 'set_tags') document.getElementById('bulk-tags').value = value;
        form.submit();
      });
    }
  }

  function bindFilter() {
    var input = document.getElementById('host-filter');
    if (!input) return;
    var countEl = document.getElementById('filter-count');
    input.addEventListener('input', function () {
      var q = input.value.toLowerCase().trim();
      var rows = document.querySelectorAll('tr.host-row');
      var shown = 0;
      rows.forEach(function (row) {
        var hay = (row.getAttribute('data-search') || '').toLowerCase();
        var show = q === '' || hay.indexOf(q) !== -1;
        row.style.display = show ? '' : 'none';
        if (show) shown++;
      });
      if (countEl) countEl.textContent = q === '' ? '' : shown + ' of ' + rows.length;
    });
  }

  function bindConfirms() {
    document.querySelectorAll('form[data-confirm]').forEach(function (form) {
      form.addEventListener('submit', function (ev) {
        if (!window.confirm(form.getAttribute('data-confirm'))) ev.preventDefault();
      });
    });
  }

  function bindRowEdit() {
    document.querySelectorAll('.edit-btn').forEach(function (btn) {
      btn.addEventListener('click', function () {
        var row = btn.closest('tr');
        if (!row) return;
        row.classList.add('editing');
        var input = row.querySelector('input[name="hostname_override"]');
        if (input) input.focus();
      });
    });
  }

  function start() {
    bindBulk();
    bindFilter();
    bindConfirms();
    bindRowEdit();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
