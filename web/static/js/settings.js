/*
 * settings.js: the settings page and the pages of its sections. Needs global.js, http.js,
 * htmx and Bootstrap.
 *
 * - Tabs ([data-kv-settings]): a click, Enter or Space on a tab, or the phone's select, opens
 *   its panel; the arrow keys, Home and End move between tabs. The open tab is written into
 *   the address (?nav=<key>) so that a reload or a shared link opens it again, and Back and
 *   Forward move between tabs. A panel loads its section the first time it is shown (htmx
 *   trigger kv-open); a load that fails leaves a message and a retry button in the panel
 *   instead of a notice on the page.
 * - Confirmations: every hx-confirm of these pages asks in a dialog (Bootstrap modal) that
 *   says what will happen, rather than the browser's bare confirm box.
 * - SMTP listener ([data-kv-gen-credentials]): fetches a random user name and password and
 *   fills them in, the password shown so that it can be copied before saving.
 * - Mailboxes of a domain ([data-kv-domain-mailboxes]): activate, deactivate and forget one
 *   mailbox or those ticked, through the JSON routes, updating rows and counts in place.
 *
 * No inline script or style is written (the pages' Content-Security-Policy allows neither).
 */
(function () {
  "use strict";

  var Korvid = (window.Korvid = window.Korvid || {});

  // ---- Confirmation dialog ---------------------------------------------------------------
  var modal = null;

  function buildModal() {
    var el = document.createElement("div");
    el.className = "modal fade";
    el.id = "kv-confirm";
    el.tabIndex = -1;
    el.setAttribute("aria-labelledby", "kv-confirm-text");
    el.setAttribute("aria-modal", "true");
    el.setAttribute("role", "dialog");
    el.innerHTML =
      '<div class="modal-dialog modal-dialog-centered"><div class="modal-content">' +
      '<div class="modal-body"><p id="kv-confirm-text" class="mb-0"></p></div>' +
      '<div class="modal-footer">' +
      '<button type="button" class="btn btn-outline-secondary" data-kv-confirm-no></button>' +
      '<button type="button" class="btn btn-danger" data-kv-confirm-yes></button>' +
      "</div></div></div>";
    el.querySelector("[data-kv-confirm-no]").textContent = Korvid.text("Cancel", "Cancel");
    el.querySelector("[data-kv-confirm-yes]").textContent = Korvid.text("Confirm", "Confirm");
    document.body.append(el);
    return el;
  }

  // Resolves with true when the user confirms `question`, false otherwise.
  Korvid.confirm = function (question) {
    var Modal = window.bootstrap && window.bootstrap.Modal;
    if (!Modal) return Promise.resolve(window.confirm(question));
    if (!modal) modal = buildModal();
    modal.querySelector("#kv-confirm-text").textContent = question;
    var dialog = Modal.getOrCreateInstance(modal);
    return new Promise(function (resolve) {
      var answer = false;
      var yes = modal.querySelector("[data-kv-confirm-yes]");
      var no = modal.querySelector("[data-kv-confirm-no]");
      function onYes() { answer = true; dialog.hide(); }
      function onNo() { dialog.hide(); }
      function onHidden() {
        yes.removeEventListener("click", onYes);
        no.removeEventListener("click", onNo);
        modal.removeEventListener("hidden.bs.modal", onHidden);
        resolve(answer);
      }
      yes.addEventListener("click", onYes);
      no.addEventListener("click", onNo);
      modal.addEventListener("hidden.bs.modal", onHidden);
      modal.addEventListener("shown.bs.modal", function () { no.focus(); }, { once: true });
      dialog.show();
    });
  };

  document.addEventListener("htmx:confirm", function (e) {
    if (!e.detail.question) return;
    e.preventDefault();
    Korvid.confirm(e.detail.question).then(function (ok) {
      if (ok) e.detail.issueRequest(true);
    });
  });

  // ---- Tabs --------------------------------------------------------------------------------
  function initTabs(root) {
    var tabs = Array.prototype.slice.call(root.querySelectorAll("[data-kv-tab]"));
    var select = root.querySelector("[data-kv-settings-select]");
    var base = root.getAttribute("data-kv-settings-url") || window.location.pathname;
    if (!tabs.length) return;

    function pane(key) { return root.querySelector('[data-kv-pane="' + key + '"]'); }

    function open(key, how) {
      var tab = tabs.filter(function (t) { return t.dataset.kvTab === key; })[0];
      if (!tab) return;
      tabs.forEach(function (t) {
        var on = t === tab;
        t.classList.toggle("active", on);
        t.setAttribute("aria-selected", on ? "true" : "false");
        t.tabIndex = on ? 0 : -1;
        var p = pane(t.dataset.kvTab);
        if (p) p.hidden = !on;
      });
      if (select && select.value !== key) select.value = key;
      var p = pane(key);
      if (p && window.htmx) window.htmx.trigger(p, "kv-open");
      if (how === "push") {
        window.history.pushState({ nav: key }, "", base + "?nav=" + encodeURIComponent(key));
      }
      if (how === "push" && p && select && select.offsetParent !== null) p.focus();
    }

    tabs.forEach(function (tab, i) {
      tab.addEventListener("click", function (e) {
        if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
        e.preventDefault();
        open(tab.dataset.kvTab, "push");
      });
      tab.addEventListener("keydown", function (e) {
        var next = null;
        if (e.key === "ArrowDown" || e.key === "ArrowRight") next = tabs[(i + 1) % tabs.length];
        else if (e.key === "ArrowUp" || e.key === "ArrowLeft") {
          next = tabs[(i - 1 + tabs.length) % tabs.length];
        } else if (e.key === "Home") next = tabs[0];
        else if (e.key === "End") next = tabs[tabs.length - 1];
        else if (e.key === " " || e.key === "Spacebar") {
          e.preventDefault();
          open(tab.dataset.kvTab, "push");
          return;
        }
        if (!next) return;
        e.preventDefault();
        tabs.forEach(function (t) { t.tabIndex = t === next ? 0 : -1; });
        next.focus();
      });
    });
    // Focus moved by the arrows returns to the open tab once it leaves the list.
    root.querySelector("[role=tablist]").addEventListener("focusout", function (e) {
      if (e.relatedTarget && e.currentTarget.contains(e.relatedTarget)) return;
      tabs.forEach(function (t) { t.tabIndex = t.getAttribute("aria-selected") === "true" ? 0 : -1; });
    });
    if (select) {
      select.addEventListener("change", function () { open(select.value, "push"); });
    }
    window.addEventListener("popstate", function () {
      var key = new URLSearchParams(window.location.search).get("nav") || tabs[0].dataset.kvTab;
      open(key, "none");
    });

    // A panel whose section could not be loaded says so, and offers to try again.
    root.querySelectorAll("[data-kv-pane]").forEach(function (p) {
      function failed(e) {
        if (e.detail.elt !== p) return;  // a form inside the section: the page's notice
        e.stopPropagation();
        var status = e.detail.xhr ? e.detail.xhr.status : 0;
        var box = document.createElement("div");
        box.className = "kv-pane-failed";
        box.setAttribute("role", "alert");
        var icon = document.createElement("i");
        icon.className = "fa-solid fa-circle-exclamation kv-empty-icon";
        icon.setAttribute("aria-hidden", "true");
        var title = document.createElement("p");
        title.className = "kv-empty-title";
        title.textContent = status === 501
          ? Korvid.text("SectionUnavailable", "This section is not available in this version.")
          : Korvid.text("SectionFailed", "This section could not be loaded.");
        box.append(icon, title);
        if (status !== 501) {
          var retry = document.createElement("button");
          retry.type = "button";
          retry.className = "btn btn-outline-primary btn-sm";
          retry.textContent = Korvid.text("TryAgain", "Try again");
          retry.addEventListener("click", function () {
            window.htmx.ajax("GET", p.getAttribute("hx-get"), { source: p, target: p });
          });
          box.append(retry);
        }
        p.replaceChildren(box);
      }
      // An error answer is taken over before htmx treats it as one (and logs it).
      p.addEventListener("htmx:beforeSwap", function (e) {
        if (e.detail.elt !== p || !e.detail.xhr || e.detail.xhr.status < 400) return;
        e.detail.shouldSwap = false;
        e.detail.isError = false;
        failed(e);
      });
      p.addEventListener("htmx:responseError", failed);
      p.addEventListener("htmx:sendError", failed);
    });
  }

  // ---- SMTP listener: generated credentials -------------------------------------------------
  document.addEventListener("click", function (e) {
    var button = e.target.closest("[data-kv-gen-credentials]");
    if (!button) return;
    var form = button.closest("form");
    Korvid.http.get(button.getAttribute("data-kv-gen-credentials"), { quiet: true }).then(
      function (answer) {
        if (!answer || !answer.smtpd_username || !answer.smtpd_password) {
          Korvid.notice("danger", Korvid.text("RequestFailed", "The request failed. Please try again."));
          return;
        }
        var user = form.querySelector("[name=smtpd_user]");
        var password = form.querySelector("[name=smtpd_password]");
        user.value = answer.smtpd_username;
        password.value = answer.smtpd_password;
        password.type = "text";
        var auth = form.querySelector("[name=smtpd_auth]");
        if (auth) auth.checked = true;
        var note = form.querySelector("[data-kv-generated]");
        if (note) note.hidden = false;
        password.focus();
        password.select();
      },
      function () {
        Korvid.notice("danger", Korvid.text("RequestFailed", "The request failed. Please try again."));
      });
  });

  // ---- Mailboxes of a domain -----------------------------------------------------------------
  function initMailboxes(list) {
    var bulk = document.querySelector("[data-kv-bulk]");
    var base = bulk ? bulk.getAttribute("data-kv-base") : "";
    var texts = list.dataset;

    function ticked() {
      return Array.prototype.slice.call(list.querySelectorAll("[data-kv-tick]:checked"))
        .map(function (box) { return box.value; });
    }

    function refreshBulk() {
      if (!bulk) return;
      var n = ticked().length;
      bulk.querySelectorAll("[data-kv-bulk-action]").forEach(function (b) { b.disabled = n === 0; });
      var count = bulk.querySelector("[data-kv-selected-count]");
      if (count) {
        count.textContent = n === 0 ? texts.kvTextsNone
                                    : (texts.kvTextsTicked || "%d").replace("%d", String(n));
      }
    }

    function count(name, delta) {
      var el = document.querySelector('[data-kv-count="' + name + '"]');
      if (!el) return;
      el.textContent = String(Math.max(0, (parseInt(el.textContent, 10) || 0) + delta));
    }

    function row(email) {
      var rows = list.querySelectorAll("tr[data-kv-mailbox]");
      for (var i = 0; i < rows.length; i++) {
        if (rows[i].getAttribute("data-kv-mailbox") === email) return rows[i];
      }
      return null;
    }

    function badge(active) {
      var span = document.createElement("span");
      span.className = "badge kv-badge kv-badge-" + (active ? "success" : "secondary");
      span.textContent = active ? texts.kvTextsActive : texts.kvTextsInactive;
      return span;
    }

    function setActive(emails, active) {
      emails.forEach(function (email) {
        var r = row(email);
        if (!r) return;
        var was = r.getAttribute("data-kv-active") === "1";
        if (was !== active) {
          count("active", active ? 1 : -1);
          count("inactive", active ? -1 : 1);
        }
        r.setAttribute("data-kv-active", active ? "1" : "0");
        r.querySelector("[data-kv-state]").replaceChildren(badge(active));
        r.querySelector("[data-kv-mailbox-toggle]").textContent =
          active ? texts.kvTextsDeactivate : texts.kvTextsActivate;
      });
    }

    function forget(emails) {
      emails.forEach(function (email) {
        var r = row(email);
        if (!r) return;
        count("total", -1);
        count(r.getAttribute("data-kv-active") === "1" ? "active" : "inactive", -1);
        r.remove();
      });
      refreshBulk();
    }

    function run(action, emails) {
      if (!emails.length) return;
      var query = "?mailboxes=" + encodeURIComponent(emails.join(","));
      if (action === "delete") {
        var question = emails.length === 1 && bulk
          ? bulk.getAttribute("data-kv-confirm-delete-one")
          : bulk && bulk.getAttribute("data-kv-confirm-delete");
        Korvid.confirm(question).then(function (ok) {
          if (!ok) return;
          Korvid.http.del(base + "/mailboxes" + query).then(function (answer) {
            if (answer && answer._success) forget(emails);
          });
        });
        return;
      }
      var url = emails.length === 1
        ? base + "/mailbox/" + action + "/" + encodeURIComponent(emails[0])
        : base + "/mailboxes/" + action + query;
      Korvid.http.post(url, {}).then(function (answer) {
        if (answer && answer._success) setActive(emails, action === "activate");
      });
    }

    list.addEventListener("change", function (e) {
      if (e.target.matches("[data-kv-tick-all]")) {
        list.querySelectorAll("[data-kv-tick]").forEach(function (box) {
          box.checked = e.target.checked;
        });
      }
      if (e.target.matches("[data-kv-tick], [data-kv-tick-all]")) refreshBulk();
    });
    list.addEventListener("click", function (e) {
      var r = e.target.closest("tr[data-kv-mailbox]");
      if (!r) return;
      var email = r.getAttribute("data-kv-mailbox");
      if (e.target.closest("[data-kv-mailbox-toggle]")) {
        run(r.getAttribute("data-kv-active") === "1" ? "deactivate" : "activate", [email]);
      } else if (e.target.closest("[data-kv-mailbox-delete]")) {
        run("delete", [email]);
      }
    });
    if (bulk) {
      bulk.addEventListener("click", function (e) {
        var b = e.target.closest("[data-kv-bulk-action]");
        if (b) run(b.getAttribute("data-kv-bulk-action"), ticked());
      });
    }
    // A new page of the list starts with nothing ticked.
    list.addEventListener("htmx:afterSwap", refreshBulk);
  }

  function init() {
    document.querySelectorAll("[data-kv-settings]").forEach(initTabs);
    document.querySelectorAll("[data-kv-domain-mailboxes]").forEach(initMailboxes);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
