/*
 * messages.js: the search page and the mailbox browser as a mail client.
 *
 *   - date filters with flatpickr (a day, typed or picked);
 *   - an attachment type checks "Any" with it, "Any" cleared clears the types;
 *   - a changed page size, order or match type searches again, so does "Clear filters";
 *   - j / k move through the result list, Enter opens (the rows are links), Esc closes the
 *     conversation or headers, then the pane on a phone;
 *   - the opened row stays marked, and on a phone the reading pane opens over the list;
 *   - a changed domain in the mailbox browser shows that domain's latest messages;
 *   - on a phone the filters fold away behind a button;
 *   - exports are stopped and deleted from their list, which then refreshes.
 *
 * Nothing here builds HTML from server data: fragments come rendered and escaped.
 */
(function () {
  "use strict";

  var Korvid = (window.Korvid = window.Korvid || {});

  function initDates(root) {
    if (typeof window.flatpickr !== "function") return;
    root.querySelectorAll("input[data-kv-date]").forEach(function (input) {
      if (input._flatpickr) return;
      window.flatpickr(input, { dateFormat: "Y-m-d", allowInput: true, disableMobile: true });
    });
  }

  function submit(form) {
    if (!form) return;
    if (typeof form.requestSubmit === "function") form.requestSubmit();
    else if (window.htmx) window.htmx.trigger(form, "submit");
  }

  document.addEventListener("change", function (e) {
    var t = e.target;
    var form = t.closest && t.closest("#search-form");
    if (!form) return;
    if (t.matches("[data-kv-att-type]") && t.checked) {
      var any = form.querySelector("[data-kv-has-attachment]");
      if (any) any.checked = true;
    }
    if (t.matches("[data-kv-has-attachment]") && !t.checked) {
      form.querySelectorAll("[data-kv-att-type]").forEach(function (b) { b.checked = false; });
    }
    if (t.tagName === "SELECT") submit(form);
  });

  document.addEventListener("reset", function (e) {
    if (e.target.id !== "search-form") return;
    var form = e.target;
    window.setTimeout(function () {
      form.querySelectorAll("input[data-kv-date]").forEach(function (input) {
        if (input._flatpickr) input._flatpickr.clear();
      });
      submit(form);
    }, 0);
  });

  // ---- The list ------------------------------------------------------------------------
  function rows() {
    var list = document.querySelector("#result-list [data-kv-msg-list]");
    return list ? Array.prototype.slice.call(list.querySelectorAll("a[data-kv-msg]")) : [];
  }

  function mark(link) {
    document.querySelectorAll("a[data-kv-msg].active").forEach(function (a) {
      a.classList.remove("active");
      a.removeAttribute("aria-current");
    });
    if (!link) return;
    link.classList.add("active");
    link.setAttribute("aria-current", "true");
  }

  function typingIn(el) {
    if (!el) return false;
    var tag = el.tagName;
    return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable;
  }

  document.addEventListener("keydown", function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey || typingIn(e.target)) return;
    if (e.key === "j" || e.key === "k") {
      var list = rows();
      if (!list.length) return;
      var at = list.indexOf(document.activeElement);
      if (at < 0) at = list.indexOf(document.querySelector("a[data-kv-msg].active"));
      var next = e.key === "j" ? at + 1 : at - 1;
      if (at < 0) next = 0;
      next = Math.max(0, Math.min(list.length - 1, next));
      e.preventDefault();
      list[next].focus();
      list[next].scrollIntoView({ block: "nearest" });
      return;
    }
    if (e.key === "Escape") {
      var extra = document.getElementById("reader-extra");
      if (extra && extra.children.length) {
        extra.replaceChildren();
        e.stopImmediatePropagation();
        return;
      }
      var active = document.querySelector("a[data-kv-msg].active");
      if (active && !document.querySelector(".kv-split-pane.kv-pane-open")) active.focus();
    }
  }, true);

  document.addEventListener("click", function (e) {
    var toggle = e.target.closest && e.target.closest("[data-kv-filters-toggle]");
    if (toggle) {
      var filters = document.getElementById(toggle.getAttribute("aria-controls"));
      var open = toggle.getAttribute("aria-expanded") !== "true";
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
      if (filters) filters.classList.toggle("kv-open", open);
    }
    var link = e.target.closest && e.target.closest("a[data-kv-msg]");
    if (link) mark(link);
    var closer = e.target.closest && e.target.closest("[data-kv-extra-close]");
    if (closer) {
      var extra = document.getElementById("reader-extra");
      if (extra) extra.replaceChildren();
    }
  });

  var phone = window.matchMedia ? window.matchMedia("(max-width: 767.98px)") : null;

  document.addEventListener("htmx:afterSwap", function (e) {
    var target = e.detail.target;
    if (!target) return;
    if (target.id === "reading-pane") {
      var pane = target.closest(".kv-split-pane");
      if (pane && phone && phone.matches && Korvid.panes) Korvid.panes.open(pane);
      var subject = target.querySelector(".kv-reader-subject");
      if (subject) {
        subject.setAttribute("tabindex", "-1");
        if (phone && phone.matches) subject.focus({ preventScroll: false });
      }
    }
  });

  // ---- Exports ---------------------------------------------------------------------------
  function exportsChanged() {
    if (window.htmx) window.htmx.trigger(document.body, "kv-exports-changed");
  }

  document.addEventListener("click", function (e) {
    if (!Korvid.http || !e.target.closest) return;
    var abort = e.target.closest("[data-kv-export-abort]");
    var del = e.target.closest("[data-kv-export-delete]");
    var all = e.target.closest("[data-kv-exports-delete-all]");
    if (abort) {
      Korvid.http.post(abort.getAttribute("data-kv-export-abort"), {}).then(exportsChanged, exportsChanged);
    } else if (del) {
      Korvid.http.del(del.getAttribute("data-kv-export-delete"), {}).then(exportsChanged, exportsChanged);
    } else if (all) {
      var question = document.body.getAttribute("data-kv-text-delete-exports") ||
        "Delete every export and its file?";
      if (!window.confirm(question)) return;
      Korvid.http.del(all.getAttribute("data-kv-exports-delete-all"), {}).then(exportsChanged, exportsChanged);
    }
  });

  // ---- Mailbox browser -----------------------------------------------------------------
  document.addEventListener("change", function (e) {
    var select = e.target.closest && e.target.closest("[data-kv-domain-select]");
    if (!select || !window.htmx) return;
    var home = document.body.getAttribute("data-kv-home") || "";
    var url = home + "/ssr/mailboxes/latest_messages/domain/" + encodeURIComponent(select.value);
    var latest = document.querySelector("[data-kv-domain-latest]");
    if (latest) {
      latest.setAttribute("hx-get", url);
      window.htmx.process(latest);
    }
    window.htmx.ajax("GET", url, { target: "#mailbox-messages", swap: "innerHTML" });
  });

  document.addEventListener("click", function (e) {
    var box = e.target.closest && e.target.closest("[data-kv-mailbox]");
    if (!box) return;
    document.querySelectorAll("[data-kv-mailbox].active").forEach(function (b) {
      b.classList.remove("active");
    });
    box.classList.add("active");
  });

  document.addEventListener("htmx:load", function (e) { initDates(e.target); });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", function () { initDates(document); });
  } else {
    initDates(document);
  }
})();
