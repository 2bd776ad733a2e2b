/*
 * notifications.js: the notifications section of the settings page
 * (settings/ssr_notifications.html), loaded by the section itself.
 *
 * - Fills the mail-server form from the section's data-kv-config (the stored configuration as
 *   JSON, without its password; the template engine escaped it into the attribute).
 * - Sends each form with Korvid.http.post and shows the server's notice in the section, as the
 *   other sections show theirs; the form carries htmx-request while it is being sent, so that
 *   its button's spinner shows. Fields the server names in "invalid" are marked (Bootstrap's
 *   is-invalid, with the message under the field) and the first of them is focused; the
 *   answer's "data" refills the form.
 * - After a save the password field is emptied again: the stored password is never shown.
 *
 * The section may be swapped in again and again (htmx); this file then runs again, so every
 * listener is added once and listens on the document. Needs global.js and http.js.
 */
(function () {
  "use strict";

  var Korvid = (window.Korvid = window.Korvid || {});

  var FIELDS = ["smtp_host", "smtp_port", "smtp_secure", "smtp_username", "smtp_password",
                "display_name"];

  function fill(form, config) {
    if (!form || !config || typeof config !== "object") return;
    FIELDS.forEach(function (name) {
      var field = form.elements.namedItem(name);
      if (!field) return;
      if (name === "smtp_password") {
        field.value = "";
      } else if (config[name] !== undefined && config[name] !== null) {
        field.value = String(config[name]);
      }
    });
    var noverify = form.elements.namedItem("smtp_verify_ssl_certificate");
    if (noverify) noverify.checked = config.smtp_verify_ssl_certificate === true;
  }

  function clearMarks(form) {
    Array.prototype.forEach.call(form.querySelectorAll(".is-invalid"), function (el) {
      el.classList.remove("is-invalid");
      el.removeAttribute("aria-invalid");
    });
  }

  function mark(field) {
    field.classList.add("is-invalid");
    field.setAttribute("aria-invalid", "true");
  }

  function init(root) {
    var sections = [];
    if (root.matches && root.matches("[data-kv-notifications]")) sections.push(root);
    if (root.querySelectorAll) {
      sections = sections.concat(Array.prototype.slice.call(
        root.querySelectorAll("[data-kv-notifications]")));
    }
    sections.forEach(function (section) {
      if (section.hasAttribute("data-kv-ready")) return;
      section.setAttribute("data-kv-ready", "");
      var config = null;
      try {
        config = JSON.parse(section.getAttribute("data-kv-config") || "null");
      } catch (e) {
        config = null;
      }
      fill(section.querySelector("[data-kv-notifications-form]"), config);
    });
  }

  // The section's notice region shows the answer's notice; global.js dismisses a success.
  function showAnswer(form, answer) {
    var section = form.closest("[data-kv-notifications]");
    var region = section && section.querySelector(".kv-section-notices");
    if (!region || !answer) return;
    if (typeof answer.html === "string") {
      region.innerHTML = answer.html;
      region.dispatchEvent(new CustomEvent("htmx:load", { bubbles: true }));
      return;
    }
    region.replaceChildren();
    // An error without a rendered notice (fields refused are marked instead).
    if (typeof answer._msg === "string" && answer._msg !== "") {
      Korvid.notice(answer._success ? "success" : "danger", answer._msg);
    }
  }

  function send(form, done) {
    clearMarks(form);
    form.classList.add("htmx-request");
    var button = form.querySelector("button[type=submit]");
    if (button) button.disabled = true;
    Korvid.http.post(form.action, form, { quiet: true }).then(function (answer) {
      showAnswer(form, answer);
      if (answer) done(answer);
    }, function (err) {
      Korvid.notice("danger", err && err.message ? err.message : String(err));
    }).then(function () {
      form.classList.remove("htmx-request");
      if (button) button.disabled = false;
    });
  }

  function saveServer(form) {
    send(form, function (answer) {
      if (answer.data) fill(form, answer.data);
      var invalid = Array.isArray(answer.invalid) ? answer.invalid : [];
      var first = null;
      invalid.forEach(function (name) {
        var field = form.elements.namedItem(name);
        if (!field || !field.classList) return;
        mark(field);
        if (!first) first = field;
      });
      if (first) first.focus();
      if (answer._success) {
        var help = form.querySelector("[data-kv-password-help]");
        var section = form.closest("[data-kv-notifications]");
        if (help && section && section.dataset.kvTextPasswordStored) {
          help.textContent = section.dataset.kvTextPasswordStored;
        }
      }
    });
  }

  function saveAddresses(form) {
    var box = form.elements.namedItem("emails");
    send(form, function (answer) {
      if (answer._success && Array.isArray(answer.data)) {
        box.value = answer.data.join(", ");
      } else if (Array.isArray(answer.data)) {
        mark(box);
        box.focus();
      }
    });
  }

  if (!Korvid.notificationsReady) {
    Korvid.notificationsReady = true;
    document.addEventListener("submit", function (e) {
      var form = e.target;
      if (!(form instanceof HTMLFormElement)) return;
      if (form.hasAttribute("data-kv-notifications-form")) {
        e.preventDefault();
        saveServer(form);
      } else if (form.hasAttribute("data-kv-admin-emails-form")) {
        e.preventDefault();
        saveAddresses(form);
      }
    });
    document.addEventListener("htmx:load", function (e) { init(e.target); });
  }
  init(document);
})();
