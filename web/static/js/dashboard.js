/*
 * dashboard.js: keeps the dashboard current without reloading it. Loaded by dashboard.html
 * after global.js and Chart.js.
 *
 * - /sse/dashboard sends the archive's figures every 5 seconds; every element of the page
 *   marked data-kv-fig="<key>" shows that key (data-kv-number: with the grouping of the
 *   page's language). Only text that changed is replaced, so nothing flickers.
 * - /sse/stats/counter sends the events "hourly", "daily" and "monthly" ({labels, datasets});
 *   each draws the canvas data-kv-counter-chart="<event>" and fills the table beside it
 *   (data-kv-counter-table), the charts' figures for those who cannot see them. The last day
 *   of "daily" is today's count ([data-kv-today]).
 * - Both streams are closed when the page is left (pagehide), so that the server ends them at
 *   once, and opened again when the page is shown from the browser's history.
 *
 * Writes no inline style and runs no inline script (the page's policy allows neither).
 */
(function () {
  "use strict";
  var Korvid = window.Korvid;
  var root = document.querySelector("[data-kv-dashboard]");
  if (!root || !Korvid) return;

  var SERIES = [
    ["archived", "kvNameArchived", "Archived"],
    ["duplicated", "kvNameDuplicated", "Duplicated"],
    ["rejected", "kvNameRejected", "Rejected"],
    ["duplicatedAtt", "kvNameDuplicatedAtt", "Duplicated attachments"]
  ];
  var status = document.querySelector("[data-kv-live-status]");
  var charts = {};
  var seen = {};
  var streams = [];

  function setStatus(state) {
    if (status && status.getAttribute("data-kv-live-status") !== state) {
      status.setAttribute("data-kv-live-status", state);
    }
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // Figures printed by the server get the same grouping the stream's updates get (global.js
  // does it for the rest of the page, marked data-kv-number-text).
  function formatPrinted() {
    root.querySelectorAll("[data-kv-fig][data-kv-number]").forEach(function (el) {
      setText(el, Korvid.formatNumber(el.textContent.trim()));
    });
  }

  function showFigures(record) {
    root.querySelectorAll("[data-kv-fig]").forEach(function (el) {
      var key = el.getAttribute("data-kv-fig");
      if (!Object.prototype.hasOwnProperty.call(record, key)) return;
      var value = record[key];
      setText(el, el.hasAttribute("data-kv-number") ? Korvid.formatNumber(value) : String(value));
    });
    var card = root.querySelector("[data-kv-errors-card]");
    if (card) card.classList.toggle("kv-card-alert", Number(record.smtp_parse_errors) > 0);
  }

  function seriesOf(canvas, data) {
    return SERIES.map(function (s) {
      return {
        key: s[0],
        label: canvas.dataset[s[1]] || s[2],
        values: (data.datasets && data.datasets[s[0]]) || []
      };
    });
  }

  function fillTable(name, labels, series) {
    var holder = root.querySelector('[data-kv-counter-table="' + name + '"]');
    if (!holder) return;
    var table = document.createElement("table");
    table.className = "table table-sm kv-counter-table";
    var head = table.createTHead().insertRow();
    var th = document.createElement("th");
    th.scope = "col";
    th.textContent = holder.getAttribute("data-kv-period-text") || "Period";
    head.append(th);
    series.forEach(function (s) {
      var cell = document.createElement("th");
      cell.scope = "col";
      cell.textContent = s.label;
      head.append(cell);
    });
    var body = table.createTBody();
    labels.forEach(function (label, i) {
      var row = body.insertRow();
      var period = document.createElement("th");
      period.scope = "row";
      period.textContent = label;
      row.append(period);
      series.forEach(function (s) {
        row.insertCell().textContent = Korvid.formatNumber(s.values[i] || 0);
      });
    });
    holder.replaceChildren(table);
  }

  function drawCounters(name, raw) {
    var canvas = root.querySelector('[data-kv-counter-chart="' + name + '"]');
    if (!canvas) return;
    var panel = canvas.closest(".kv-chart-panel");
    if (raw === "INTERNAL_SERVER_ERROR") {
      if (panel) panel.classList.add("kv-chart-failed");
      canvas.setAttribute("aria-label", canvas.dataset.kvErrorText || raw);
      return;
    }
    if (panel) panel.classList.remove("kv-chart-failed");
    if (seen[name] === raw) return;  // the same figures as last time: nothing to redraw
    seen[name] = raw;
    var data;
    try {
      data = JSON.parse(raw);
    } catch (err) {
      return;
    }
    var labels = data.labels || [];
    var series = seriesOf(canvas, data);
    var chart = charts[name];
    if (!chart) {
      charts[name] = Korvid.lineChart(canvas, labels, series);
    } else {
      chart.data.labels = labels;
      series.forEach(function (s, i) {
        if (chart.data.datasets[i]) chart.data.datasets[i].data = s.values;
      });
      chart.update("none");
    }
    fillTable(name, labels, series);
    if (name === "daily") {
      var today = root.querySelector("[data-kv-today]");
      var archived = series[0].values;
      if (today && archived.length) setText(today, Korvid.formatNumber(archived[archived.length - 1]));
    }
  }

  function watch(source) {
    source.addEventListener("open", function () { setStatus("live"); });
    source.addEventListener("error", function () {
      // The browser tries again by itself unless the answer was no stream at all (the
      // session ended, or the server refused it).
      setStatus(source.readyState === EventSource.CLOSED ? "paused" : "connecting");
    });
    streams.push(source);
    return source;
  }

  function open() {
    if (streams.length || typeof window.EventSource !== "function") return;
    var figures = watch(new EventSource(root.getAttribute("data-kv-sse-dashboard")));
    figures.addEventListener("message", function (e) {
      try {
        showFigures(JSON.parse(e.data));
        setStatus("live");
      } catch (err) {
        // An event that is no record is skipped; the next one comes in 5 seconds.
      }
    });
    var counters = watch(new EventSource(root.getAttribute("data-kv-sse-counter")));
    ["hourly", "daily", "monthly"].forEach(function (name) {
      counters.addEventListener(name, function (e) { drawCounters(name, e.data); });
    });
  }

  function close() {
    streams.forEach(function (s) { s.close(); });
    streams = [];
  }

  formatPrinted();
  open();
  window.addEventListener("pagehide", close);
  window.addEventListener("pageshow", function (e) {
    if (e.persisted) open();
  });
})();
