/*
 * global.js: what every page needs, loaded by layout.html after Bootstrap and htmx.
 *
 * - Korvid.formatSize(bytes): a byte count in binary units, printed exactly as the
 *   templates' filesizeformat filter prints it ("9 B", "1.5 KiB", "20 KiB").
 * - Korvid.formatNumber(n): an integer with the grouping of the page's language.
 * - Korvid.pieChart(canvas, labels, values, options) and Korvid.lineChart(canvas, labels,
 *   series, options): Chart.js charts in the interface's colours (the page loads
 *   vendor/chartjs/chart.umd.min.js itself). A <canvas data-kv-chart="pie|line"
 *   data-kv-labels='[...]' data-kv-values='[...]'> (line: data-kv-series='[{"label": ...,
 *   "values": [...]}]'; data-kv-bytes for byte counts) is drawn without any script.
 * - Korvid.notice(kind, text): a dismissible notice in the page's notice region
 *   (#kv-notices); kind is success, danger, warning or info. Success notices, and every
 *   element marked data-kv-autodismiss="<ms>", remove themselves after that delay.
 * - The "/" key focuses the page's search box, the element marked data-kv-search-box (one
 *   inside <main> before the top bar's quick search).
 * - A <select data-kv-fragment-target="#id"> loads, when its choice changes, the fragment
 *   named by the chosen option's data-kv-fragment into that element; an option without one
 *   empties it (a form's fields that depend on a choice).
 * - Elements marked data-kv-number-text="<n>" show n with the page language's grouping.
 * - htmx: every request carries the CSRF token of <meta name="csrf-token"> (form field
 *   csrf_token, which the server checks, and header X-CSRF-Token); failed requests show a
 *   notice. htmx itself follows an HX-Redirect answer; a fragment request redirected to a
 *   whole page (the sign-in page, after the session ended) loads that page.
 *
 * No inline script and no style attribute is written: the pages' Content-Security-Policy
 * allows neither (CSSOM changes are allowed and used).
 */
(function () {
  "use strict";

  var Korvid = (window.Korvid = window.Korvid || {});

  // ---- Texts ---------------------------------------------------------------------------
  // Translated texts travel from the templates as data-kv-text-* attributes of <body>.
  function text(key, fallback) {
    var body = document.body;
    var v = body && body.dataset ? body.dataset["kvText" + key] : undefined;
    return v || fallback;
  }
  Korvid.text = text;

  // ---- Sizes and numbers ---------------------------------------------------------------
  var UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];

  // Mirrors FileSizeFormat of the template functions: under 10 "N B"; otherwise divided by
  // the largest power of 1024 that keeps it at least 1, rounded half up to one decimal;
  // printed with that decimal under 10 and without decimals from 10 on, where a value
  // ending in .5 goes to the even integer, as the C++ formatting does.
  function formatSize(bytes) {
    var n = Math.trunc(Number(bytes));
    if (!isFinite(n)) return "";
    if (n < 0) return "-" + formatSize(-n);
    if (n < 10) return n + " B";
    var e = 0;
    var scaled = n;
    while (scaled >= 1024 && e < 6) {
      scaled /= 1024;
      e++;
    }
    var tenths = Math.floor(scaled * 10 + 0.5);
    var val = tenths / 10;
    if (val < 10) return val.toFixed(1) + " " + UNITS[e];
    var whole = Math.floor(tenths / 10);
    var frac = tenths - whole * 10;
    if (frac > 5 || (frac === 5 && whole % 2 === 1)) whole++;
    return whole + " " + UNITS[e];
  }
  Korvid.formatSize = formatSize;

  var numberFormat = null;
  function formatNumber(n) {
    if (!numberFormat) {
      try {
        numberFormat = new Intl.NumberFormat(document.documentElement.lang || undefined);
      } catch (err) {
        numberFormat = new Intl.NumberFormat();
      }
    }
    return numberFormat.format(Number(n) || 0);
  }
  Korvid.formatNumber = formatNumber;

  // ---- Charts --------------------------------------------------------------------------
  // The accent first, then colours that stay apart from it and from each other.
  var PALETTE = ["#0e6e76", "#d9822b", "#5b6ee1", "#3f9c5a", "#b8476a", "#8a96a0",
                 "#c9a227", "#2f4858"];
  Korvid.palette = PALETTE;

  function chartFont() {
    return {
      family: getComputedStyle(document.body).fontFamily,
      size: 13
    };
  }

  function tooltipLabel(bytes) {
    return function (ctx) {
      var v = ctx.parsed && typeof ctx.parsed === "object" ? ctx.parsed.y : ctx.parsed;
      var label = ctx.dataset.label || ctx.label || "";
      var printed = bytes ? formatSize(v) : formatNumber(v);
      return label ? label + ": " + printed : printed;
    };
  }

  function needChart() {
    if (typeof window.Chart !== "function") {
      throw new Error("Chart.js is not loaded on this page");
    }
  }

  // A pie (doughnut) of `values` named by `labels`. options.bytes prints values as sizes.
  Korvid.pieChart = function (canvas, labels, values, options) {
    needChart();
    options = options || {};
    return new window.Chart(canvas, {
      type: "doughnut",
      data: {
        labels: labels,
        datasets: [{
          data: values,
          backgroundColor: labels.map(function (_, i) { return PALETTE[i % PALETTE.length]; }),
          borderColor: "#ffffff",
          borderWidth: 2
        }]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        cutout: "55%",
        animation: { duration: 250 },
        plugins: {
          legend: { position: "bottom", labels: { font: chartFont(), boxWidth: 12 } },
          tooltip: { callbacks: { label: tooltipLabel(options.bytes) } }
        }
      }
    });
  };

  // Lines over `labels`, one per entry of `series` ({label, values}).
  Korvid.lineChart = function (canvas, labels, series, options) {
    needChart();
    options = options || {};
    return new window.Chart(canvas, {
      type: "line",
      data: {
        labels: labels,
        datasets: series.map(function (s, i) {
          var colour = PALETTE[i % PALETTE.length];
          return {
            label: s.label,
            data: s.values,
            borderColor: colour,
            backgroundColor: colour + "22",
            fill: series.length === 1,
            tension: 0.25,
            pointRadius: 2,
            borderWidth: 2
          };
        })
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: { duration: 250 },
        interaction: { mode: "index", intersect: false },
        scales: {
          x: { grid: { display: false }, ticks: { font: chartFont(), maxRotation: 0,
                                                   autoSkipPadding: 12 } },
          y: {
            beginAtZero: true,
            ticks: {
              font: chartFont(),
              // Counts go in whole steps.
              precision: options.bytes ? undefined : 0,
              callback: function (v) { return options.bytes ? formatSize(v) : formatNumber(v); }
            }
          }
        },
        plugins: {
          legend: { display: series.length > 1, labels: { font: chartFont(), boxWidth: 12 } },
          tooltip: { callbacks: { label: tooltipLabel(options.bytes) } }
        }
      }
    });
  };

  function readJSON(el, name) {
    var raw = el.getAttribute(name);
    if (!raw) return [];
    try {
      return JSON.parse(raw);
    } catch (err) {
      return [];
    }
  }

  function initCharts(root) {
    if (typeof window.Chart !== "function") return;
    root.querySelectorAll("canvas[data-kv-chart]").forEach(function (canvas) {
      if (canvas.kvChart) return;
      var bytes = canvas.hasAttribute("data-kv-bytes");
      var labels = readJSON(canvas, "data-kv-labels");
      if (canvas.dataset.kvChart === "pie") {
        canvas.kvChart = Korvid.pieChart(canvas, labels, readJSON(canvas, "data-kv-values"),
                                         { bytes: bytes });
      } else if (canvas.dataset.kvChart === "line") {
        canvas.kvChart = Korvid.lineChart(canvas, labels, readJSON(canvas, "data-kv-series"),
                                          { bytes: bytes });
      }
    });
  }

  function initSizes(root) {
    root.querySelectorAll("[data-kv-bytes-text]").forEach(function (el) {
      el.textContent = formatSize(el.getAttribute("data-kv-bytes-text"));
    });
    root.querySelectorAll("[data-kv-number-text]").forEach(function (el) {
      el.textContent = formatNumber(el.getAttribute("data-kv-number-text"));
    });
  }

  // ---- Archiving statistics of a domain or mailbox -------------------------------------
  var chartLoad = null;

  // Chart.js from `src`, once per page; resolves when window.Chart exists.
  function loadChart(src) {
    if (typeof window.Chart === "function") return Promise.resolve();
    if (!chartLoad) {
      chartLoad = new Promise(function (resolve, reject) {
        var script = document.createElement("script");
        script.src = src;
        script.onload = function () { resolve(); };
        script.onerror = function () { chartLoad = null; reject(new Error("Chart.js did not load")); };
        document.head.append(script);
      });
    }
    return chartLoad;
  }

  function getJSON(url) {
    return fetch(url, { credentials: "same-origin", headers: { Accept: "application/json" } })
      .then(function (res) {
        if (!res.ok) throw new Error("HTTP " + res.status);
        return res.json();
      })
      .then(function (answer) {
        if (!answer || answer._success !== true) throw new Error((answer && answer._msg) || "failed");
        return answer.data;
      });
  }

  function statsTable(holder, section, labels, series) {
    var table = document.createElement("table");
    table.className = "table table-sm";
    var head = table.createTHead().insertRow();
    [section.getAttribute("data-kv-period-text") || "Period"].concat(
      series.map(function (s) { return s.label; })).forEach(function (name) {
      var th = document.createElement("th");
      th.scope = "col";
      th.textContent = name;
      head.append(th);
    });
    var body = table.createTBody();
    labels.forEach(function (label, i) {
      var row = body.insertRow();
      var th = document.createElement("th");
      th.scope = "row";
      th.textContent = label;
      row.append(th);
      series.forEach(function (s) { row.insertCell().textContent = formatNumber(s.values[i] || 0); });
    });
    holder.replaceChildren(table);
  }

  function statsFailed(section, el) {
    var panel = el.closest(".kv-chart-panel");
    if (panel) panel.classList.add("kv-chart-failed");
    el.setAttribute("aria-label", section.getAttribute("data-kv-error-text") || "");
  }

  function initAccountStats(root) {
    var found = root.matches && root.matches("[data-kv-account-stats]") ? [root] : [];
    root.querySelectorAll("[data-kv-account-stats]").forEach(function (el) { found.push(el); });
    found.forEach(function (section) {
      if (section.kvStats) return;
      section.kvStats = true;
      getJSON(section.getAttribute("data-kv-totals")).then(function (rows) {
        var total = (rows && rows[0]) || {};
        section.querySelectorAll("[data-kv-total]").forEach(function (el) {
          var v = Number(total[el.getAttribute("data-kv-total")]) || 0;
          el.textContent = el.hasAttribute("data-kv-bytes") ? formatSize(v) : formatNumber(v);
        });
      }).catch(function () {
        section.querySelectorAll("[data-kv-total]").forEach(function (el) { el.textContent = "?"; });
      });
      var names = {
        received: section.getAttribute("data-kv-name-received") || "Received",
        sent: section.getAttribute("data-kv-name-sent") || "Sent"
      };
      loadChart(section.getAttribute("data-kv-chartjs")).then(function () {
        section.querySelectorAll("canvas[data-kv-stats-chart]").forEach(function (canvas) {
          var period = canvas.getAttribute("data-kv-stats-chart");
          getJSON(section.getAttribute("data-kv-last") + "&" + period).then(function (data) {
            var labels = (data && data.t) || [];
            var pick = function (key) {
              return labels.map(function (l) { return Number((data[l] || {})[key]) || 0; });
            };
            var series = [{ label: names.received, values: pick("num_received") },
                          { label: names.sent, values: pick("num_sent") }];
            canvas.kvChart = Korvid.lineChart(canvas, labels, series);
            var holder = section.querySelector('[data-kv-stats-table="' + period + '"]');
            if (holder) statsTable(holder, section, labels, series);
          }).catch(function () { statsFailed(section, canvas); });
        });
      }).catch(function () {
        section.querySelectorAll("canvas[data-kv-stats-chart]").forEach(function (canvas) {
          statsFailed(section, canvas);
        });
      });
    });
  }

  // ---- Notices -------------------------------------------------------------------------
  function dismiss(el) {
    if (!el.isConnected) return;
    var Alert = window.bootstrap && window.bootstrap.Alert;
    el.classList.add("kv-leaving");
    window.setTimeout(function () {
      if (Alert && el.classList.contains("alert")) {
        Alert.getOrCreateInstance(el).close();
      } else {
        el.remove();
      }
    }, 300);
  }

  function scheduleDismissals(root) {
    var found = root.matches && root.matches("[data-kv-autodismiss]") ? [root] : [];
    root.querySelectorAll("[data-kv-autodismiss]").forEach(function (el) { found.push(el); });
    found.forEach(function (el) {
      if (el.kvDismissTimer) return;
      var ms = parseInt(el.getAttribute("data-kv-autodismiss"), 10) || 3000;
      el.kvDismissTimer = window.setTimeout(function () { dismiss(el); }, ms);
    });
  }

  var ICONS = {
    success: "fa-circle-check",
    danger: "fa-circle-xmark",
    warning: "fa-triangle-exclamation",
    info: "fa-circle-info"
  };

  // Shows `message` (plain text, never HTML) as a notice; returns its element.
  Korvid.notice = function (kind, message) {
    if (!ICONS[kind]) kind = "warning";
    var region = document.getElementById("kv-notices");
    if (!region) {
      region = document.createElement("div");
      region.id = "kv-notices";
      region.className = "kv-notices";
      region.setAttribute("aria-live", "polite");
      (document.querySelector("main") || document.body).prepend(region);
    }
    var el = document.createElement("div");
    el.className = "alert alert-" + kind + " alert-dismissible kv-notice";
    el.setAttribute("role", kind === "success" ? "status" : "alert");
    var icon = document.createElement("i");
    icon.className = "fa-solid " + ICONS[kind];
    icon.setAttribute("aria-hidden", "true");
    var span = document.createElement("span");
    span.className = "kv-notice-text";
    span.textContent = message;
    var close = document.createElement("button");
    close.type = "button";
    close.className = "btn-close";
    close.setAttribute("data-bs-dismiss", "alert");
    close.setAttribute("aria-label", text("Close", "Close"));
    el.append(icon, span, close);
    if (kind === "success") el.setAttribute("data-kv-autodismiss", "3000");
    region.append(el);
    scheduleDismissals(el);
    return el;
  };

  // Puts notices rendered by the server (the html of a JSON answer) into the region.
  Korvid.showNoticeHTML = function (html) {
    var region = document.getElementById("kv-notices");
    if (!region || !html) return false;
    var holder = document.createElement("div");
    holder.innerHTML = html;
    var notices = holder.querySelectorAll(".kv-notice");
    notices.forEach(function (n) {
      region.append(n);
      scheduleDismissals(n);
    });
    return notices.length > 0;
  };

  // ---- Keyboard ------------------------------------------------------------------------
  function typingIn(el) {
    if (!el) return false;
    var tag = el.tagName;
    return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable;
  }

  // The page's own search box (inside <main>) before the quick search of the top bar; only
  // one that is shown can take the focus.
  function searchBox() {
    var shown = function (el) { return el.getClientRects().length > 0; };
    var boxes = Array.prototype.slice.call(document.querySelectorAll("[data-kv-search-box]"))
      .filter(shown);
    var inMain = boxes.filter(function (el) { return el.closest("main"); });
    return inMain[0] || boxes[0] || null;
  }

  document.addEventListener("keydown", function (e) {
    if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey || typingIn(e.target)) return;
    var box = searchBox();
    if (!box) return;
    e.preventDefault();
    box.focus();
    if (typeof box.select === "function") box.select();
  });

  // ---- Fields that depend on a choice ---------------------------------------------------
  document.addEventListener("change", function (e) {
    var select = e.target;
    if (!select.matches || !select.matches("select[data-kv-fragment-target]")) return;
    var target = document.querySelector(select.getAttribute("data-kv-fragment-target"));
    if (!target) return;
    var option = select.options[select.selectedIndex];
    var path = option ? option.getAttribute("data-kv-fragment") : "";
    if (window.htmx) window.htmx.trigger(select, "htmx:abort");
    if (!path || !window.htmx) {
      target.replaceChildren();
      return;
    }
    window.htmx.ajax("GET", path, { source: select, target: target, swap: "innerHTML" });
  });

  // ---- htmx ----------------------------------------------------------------------------
  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") : "";
  }
  Korvid.csrfToken = csrfToken;

  document.addEventListener("htmx:configRequest", function (e) {
    var token = csrfToken();
    if (!token) return;
    e.detail.headers["X-CSRF-Token"] = token;
    var verb = String(e.detail.verb || "").toLowerCase();
    if (verb !== "get" && e.detail.parameters && !e.detail.parameters.csrf_token) {
      e.detail.parameters.csrf_token = token;
    }
  });

  // A fragment request that was redirected to a whole page (the session ended and the
  // server sent the sign-in page) moves the browser there instead of nesting that page.
  document.addEventListener("htmx:beforeSwap", function (e) {
    var xhr = e.detail.xhr;
    if (!xhr || !xhr.responseURL || !e.detail.requestConfig) return;
    var asked = new URL(e.detail.requestConfig.path, window.location.href).pathname;
    var got = new URL(xhr.responseURL).pathname;
    if (asked !== got && /^\s*<!DOCTYPE html/i.test(xhr.responseText || "")) {
      e.detail.shouldSwap = false;
      window.location.assign(xhr.responseURL);
    }
  });

  document.addEventListener("htmx:responseError", function (e) {
    var xhr = e.detail.xhr;
    if (xhr && xhr.getResponseHeader("HX-Redirect")) return;
    Korvid.notice("danger", text("RequestFailed", "The request failed. Please try again."));
  });

  document.addEventListener("htmx:sendError", function () {
    Korvid.notice("danger", text("Unreachable",
                                 "The server could not be reached. Check your connection."));
  });

  // ---- Start ---------------------------------------------------------------------------
  function init(root) {
    scheduleDismissals(root);
    initCharts(root);
    initSizes(root);
    initAccountStats(root);
  }

  // htmx:load fires for the page and for every piece of content htmx swaps in.
  document.addEventListener("htmx:load", function (e) { init(e.target); });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", function () { init(document); });
  } else {
    init(document);
  }
})();
