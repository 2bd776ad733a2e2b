/*
 * config.navbar-vertical.js: the vertical navigation of layout.html and its menu button
 * ([data-kv-nav-toggle], controlling #kv-nav).
 *
 * On a wide screen (992px and more) the navigation sits beside the content and the button
 * puts it away or brings it back; that choice is remembered in localStorage, so the next
 * page opens the same way. On a narrower screen the navigation is a panel over the content,
 * closed on every page; the button opens it, and Escape, a click outside it or following one
 * of its links closes it again. aria-expanded on the button always says whether the
 * navigation is visible.
 */
(function () {
  "use strict";

  var KEY = "korvid.nav.collapsed";
  var wide = window.matchMedia("(min-width: 992px)");
  var body = document.body;
  var button = document.querySelector("[data-kv-nav-toggle]");
  var nav = document.getElementById("kv-nav");
  if (!button || !nav) return;

  function stored() {
    try {
      return window.localStorage.getItem(KEY) === "1";
    } catch (err) {
      return false;  // storage refused (private mode): nothing is remembered
    }
  }

  function store(collapsed) {
    try {
      window.localStorage.setItem(KEY, collapsed ? "1" : "0");
    } catch (err) {
      /* not remembered */
    }
  }

  function sync() {
    var visible = wide.matches ? !body.classList.contains("kv-nav-collapsed")
                               : body.classList.contains("kv-nav-open");
    button.setAttribute("aria-expanded", visible ? "true" : "false");
  }

  function closePanel(focusButton) {
    if (!body.classList.contains("kv-nav-open")) return;
    body.classList.remove("kv-nav-open");
    sync();
    if (focusButton) button.focus();
  }

  function apply() {
    body.classList.remove("kv-nav-open");
    body.classList.toggle("kv-nav-collapsed", wide.matches && stored());
    sync();
  }

  button.addEventListener("click", function () {
    if (wide.matches) {
      var collapsed = !body.classList.contains("kv-nav-collapsed");
      body.classList.toggle("kv-nav-collapsed", collapsed);
      store(collapsed);
    } else {
      body.classList.toggle("kv-nav-open");
      if (body.classList.contains("kv-nav-open")) {
        var first = nav.querySelector("a, input, button");
        if (first) first.focus();
      }
    }
    sync();
  });

  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") closePanel(true);
  });

  document.addEventListener("click", function (e) {
    if (wide.matches || !body.classList.contains("kv-nav-open")) return;
    if (nav.contains(e.target) && !e.target.closest("a")) return;
    if (button.contains(e.target)) return;
    closePanel(false);
  });

  if (wide.addEventListener) {
    wide.addEventListener("change", apply);
  } else if (wide.addListener) {
    wide.addListener(apply);
  }
  apply();
})();
