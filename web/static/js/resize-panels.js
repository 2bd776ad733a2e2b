/*
 * resize-panels.js: the split between a result list and its reading pane.
 *
 *   <div class="kv-split" data-kv-split="search">
 *     <div class="kv-split-list">...</div>
 *     <div class="kv-split-handle" role="separator" tabindex="0"
 *          aria-orientation="vertical" aria-label="Resize"></div>
 *     <div class="kv-split-pane" id="reading-pane">...</div>
 *   </div>
 *
 * Dragging the handle (mouse, pen or touch) or pressing the arrow keys on it (5% a step, Home
 * and End for the limits) sets the list's share of the width, between 20% and 80%; the share
 * is remembered per split name in localStorage. On a phone the two stack and the pane is
 * opened over the screen: Korvid.panes.open(pane) and Korvid.panes.close(pane), or Escape,
 * or any [data-kv-pane-close] inside it.
 *
 * The width is set through a CSS custom property with the CSSOM, which the pages'
 * Content-Security-Policy allows (style attributes in markup it refuses).
 */
(function () {
  "use strict";

  var Korvid = (window.Korvid = window.Korvid || {});
  var MIN = 20;
  var MAX = 80;
  var STEP = 5;

  function clamp(v) {
    return Math.min(MAX, Math.max(MIN, Math.round(v * 10) / 10));
  }

  function storageKey(split) {
    return "korvid.split." + (split.getAttribute("data-kv-split") || "default");
  }

  function setShare(split, handle, share, remember) {
    share = clamp(share);
    split.style.setProperty("--kv-split-list", share + "%");
    if (handle) {
      handle.setAttribute("aria-valuenow", String(Math.round(share)));
      handle.setAttribute("aria-valuemin", String(MIN));
      handle.setAttribute("aria-valuemax", String(MAX));
    }
    split.kvShare = share;
    if (remember) {
      try {
        window.localStorage.setItem(storageKey(split), String(share));
      } catch (err) {
        /* not remembered */
      }
    }
  }

  function setup(split) {
    if (split.kvSplitReady) return;
    split.kvSplitReady = true;
    var handle = split.querySelector(":scope > .kv-split-handle");
    var saved = NaN;
    try {
      saved = parseFloat(window.localStorage.getItem(storageKey(split)));
    } catch (err) {
      /* nothing remembered */
    }
    setShare(split, handle, isNaN(saved) ? 45 : saved, false);
    if (!handle) return;

    handle.addEventListener("pointerdown", function (e) {
      if (e.button !== 0) return;
      e.preventDefault();
      handle.setPointerCapture(e.pointerId);
      handle.classList.add("kv-dragging");
      document.body.classList.add("kv-resizing");
      var rect = split.getBoundingClientRect();
      function move(ev) {
        setShare(split, handle, ((ev.clientX - rect.left) / rect.width) * 100, false);
      }
      function up(ev) {
        handle.releasePointerCapture(ev.pointerId);
        handle.classList.remove("kv-dragging");
        document.body.classList.remove("kv-resizing");
        handle.removeEventListener("pointermove", move);
        handle.removeEventListener("pointerup", up);
        handle.removeEventListener("pointercancel", up);
        setShare(split, handle, split.kvShare, true);
      }
      handle.addEventListener("pointermove", move);
      handle.addEventListener("pointerup", up);
      handle.addEventListener("pointercancel", up);
    });

    handle.addEventListener("keydown", function (e) {
      var share = split.kvShare;
      if (e.key === "ArrowLeft") share -= STEP;
      else if (e.key === "ArrowRight") share += STEP;
      else if (e.key === "Home") share = MIN;
      else if (e.key === "End") share = MAX;
      else return;
      e.preventDefault();
      setShare(split, handle, share, true);
    });
  }

  function init(root) {
    if (root.matches && root.matches("[data-kv-split]")) setup(root);
    root.querySelectorAll("[data-kv-split]").forEach(setup);
  }

  // ---- The pane over the whole screen on a phone ------------------------------------
  var opener = null;

  Korvid.panes = {
    open: function (pane) {
      opener = document.activeElement;
      pane.classList.add("kv-pane-open");
    },
    close: function (pane) {
      pane.classList.remove("kv-pane-open");
      if (opener && opener.isConnected) opener.focus();
      opener = null;
    }
  };

  document.addEventListener("keydown", function (e) {
    if (e.key !== "Escape") return;
    var pane = document.querySelector(".kv-split-pane.kv-pane-open");
    if (pane) Korvid.panes.close(pane);
  });

  document.addEventListener("click", function (e) {
    var closer = e.target.closest("[data-kv-pane-close]");
    if (!closer) return;
    var pane = closer.closest(".kv-split-pane");
    if (pane) Korvid.panes.close(pane);
  });

  document.addEventListener("htmx:load", function (e) { init(e.target); });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", function () { init(document); });
  } else {
    init(document);
  }
})();
