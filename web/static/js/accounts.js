/*
 * accounts.js: the account and preference pages.
 *
 * - The account list: a delete button (hx-delete, marked data-kv-delete-account="<name>")
 *   first opens the dialog #delete-account-dialog, which says what deleting does; its
 *   confirm button sends the request. The empty answer takes the row away; a refusal comes
 *   back as HX-Redirect to the list with its message.
 * - The profile tabs: the address follows the tab shown (data-kv-section-url), so that a
 *   reload or a bookmark opens the same section.
 * - The time-zone list (data-kv-tz): a filter box narrows the grouped list to the zones whose
 *   name holds what was typed, and says how many are left.
 *
 * Needs Bootstrap, htmx and global.js.
 */
(function () {
  "use strict";
  var Korvid = window.Korvid;

  // ---- Deleting an account -------------------------------------------------------------
  var pending = null;

  document.addEventListener("htmx:confirm", function (e) {
    var button = e.target.closest && e.target.closest("[data-kv-delete-account]");
    var dialog = document.getElementById("delete-account-dialog");
    if (!button || !dialog || !window.bootstrap) return;
    e.preventDefault();
    pending = e.detail;
    dialog.querySelector("[data-kv-delete-name]").textContent =
      button.getAttribute("data-kv-delete-account");
    window.bootstrap.Modal.getOrCreateInstance(dialog).show();
  });

  document.addEventListener("click", function (e) {
    var confirm = e.target.closest("[data-kv-delete-confirm]");
    if (!confirm || !pending) return;
    var dialog = document.getElementById("delete-account-dialog");
    var request = pending;
    pending = null;
    window.bootstrap.Modal.getOrCreateInstance(dialog).hide();
    request.issueRequest(true);
  });

  // The row is still in the page here (it goes with the swap), so the event reaches us.
  document.addEventListener("htmx:beforeSwap", function (e) {
    var elt = e.detail.requestConfig && e.detail.requestConfig.elt;
    if (!elt || !elt.hasAttribute || !elt.hasAttribute("data-kv-delete-account")) return;
    if (e.detail.xhr && e.detail.xhr.status === 200) {
      var dialog = document.getElementById("delete-account-dialog");
      Korvid.notice("success", (dialog && dialog.getAttribute("data-kv-text-deleted")) || "Deleted.");
    }
  });

  // ---- Profile tabs --------------------------------------------------------------------
  document.addEventListener("shown.bs.tab", function (e) {
    var url = e.target.getAttribute("data-kv-section-url");
    if (url && window.history && window.history.replaceState) {
      window.history.replaceState(null, "", url);
    }
  });

  // ---- Time-zone filter ----------------------------------------------------------------
  function setUpZones(box) {
    var filterBox = box.querySelector("[data-kv-tz-filter-box]");
    var input = box.querySelector("[data-kv-tz-filter]");
    var select = box.querySelector("[data-kv-tz-select]");
    var count = box.querySelector("[data-kv-tz-count]");
    if (!filterBox || !input || !select) return;
    filterBox.hidden = false;
    var countText = count ? count.getAttribute("data-kv-text-count") || "%d" : "%d";

    function apply() {
      var q = input.value.trim().toLowerCase().replace(/\s+/g, "_");
      var options = Array.prototype.slice.call(select.options);
      var hits = options.filter(function (o) {
        return q === "" || o.value.toLowerCase().indexOf(q) !== -1;
      });
      if (count) count.textContent = q === "" ? "" : countText.replace("%d", String(hits.length));
      // Nothing matches: the list stays as it was, so that a zone stays chosen.
      if (hits.length === 0) return;
      options.forEach(function (o) {
        var hit = hits.indexOf(o) !== -1;
        o.hidden = !hit;
        o.disabled = !hit;
      });
      select.querySelectorAll("optgroup").forEach(function (group) {
        group.hidden = !group.querySelector("option:not([hidden])");
      });
      var current = select.options[select.selectedIndex];
      if (!current || current.hidden) hits[0].selected = true;
    }

    input.addEventListener("input", apply);
    // Enter picks the first zone left rather than sending the form.
    input.addEventListener("keydown", function (e) {
      if (e.key !== "Enter") return;
      e.preventDefault();
      select.focus();
    });
  }

  function init() {
    document.querySelectorAll("[data-kv-tz]").forEach(setUpZones);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
