/*
 * http.js: JSON requests to the daemon's own endpoints, for page scripts.
 *
 *   Korvid.http.get(url)                 -> Promise of the answer
 *   Korvid.http.post(url, data)          data: an object, URLSearchParams, FormData or a form
 *   Korvid.http.put(url, data)
 *   Korvid.http.del(url, data)
 *
 * Every request sends the CSRF token of <meta name="csrf-token"> as the form field
 * csrf_token (the field the server checks) and as the header X-CSRF-Token. Answers are the
 * JSON envelope {"_success", "_msg", "html", "data"}: the notices the server rendered into
 * "html" (translated) are shown; without any, "_msg" is shown as a dismissible notice, as
 * text (green when "_success", red otherwise). The promise resolves with the envelope whatever "_success" says, and
 * rejects (after showing a notice) only when there is no usable answer. An answer with an
 * HX-Redirect header, or a redirect to an HTML page (the session ended), moves the page.
 *
 * Pass {quiet: true} as the last argument to show nothing. Needs global.js.
 */
(function () {
  "use strict";

  var Korvid = (window.Korvid = window.Korvid || {});

  function toForm(data) {
    if (data instanceof HTMLFormElement) return new FormData(data);
    if (data instanceof FormData || data instanceof URLSearchParams) return data;
    var params = new URLSearchParams();
    if (data) {
      Object.keys(data).forEach(function (key) {
        var v = data[key];
        if (Array.isArray(v)) {
          v.forEach(function (item) { params.append(key, item); });
        } else if (v !== undefined && v !== null) {
          params.append(key, String(v));
        }
      });
    }
    return params;
  }

  function showAnswer(answer) {
    if (!answer || typeof answer !== "object") return;
    // The server's rendering of the message is translated; prefer it to the bare "_msg".
    if (typeof answer.html === "string" && Korvid.showNoticeHTML(answer.html)) return;
    if (typeof answer._msg === "string" && answer._msg !== "") {
      Korvid.notice(answer._success ? "success" : "danger", answer._msg);
    }
  }

  function fail(message, quiet) {
    if (!quiet) Korvid.notice("danger", message);
    return Promise.reject(new Error(message));
  }

  function request(method, url, data, opts) {
    opts = opts || {};
    var token = Korvid.csrfToken ? Korvid.csrfToken() : "";
    var init = {
      method: method,
      credentials: "same-origin",
      headers: { "Accept": "application/json", "X-CSRF-Token": token }
    };
    if (method !== "GET") {
      var body = toForm(data);
      if (token && !body.has("csrf_token")) body.append("csrf_token", token);
      init.body = body;
    }
    return fetch(url, init).then(
      function (res) {
        var redirect = res.headers.get("HX-Redirect");
        if (redirect) {
          window.location.assign(redirect);
          return new Promise(function () {});  // the page is leaving
        }
        var type = res.headers.get("Content-Type") || "";
        if (type.indexOf("application/json") === -1) {
          if (res.redirected && type.indexOf("text/html") !== -1) {
            window.location.assign(res.url);
            return new Promise(function () {});
          }
          return fail(Korvid.text("RequestFailed", "The request failed. Please try again."),
                      opts.quiet);
        }
        return res.json().then(function (answer) {
          if (!opts.quiet) showAnswer(answer);
          return answer;
        }, function () {
          return fail(Korvid.text("RequestFailed", "The request failed. Please try again."),
                      opts.quiet);
        });
      },
      function () {
        return fail(Korvid.text("Unreachable",
                                "The server could not be reached. Check your connection."),
                    opts.quiet);
      });
  }

  Korvid.http = {
    get: function (url, opts) { return request("GET", url, null, opts); },
    post: function (url, data, opts) { return request("POST", url, data, opts); },
    put: function (url, data, opts) { return request("PUT", url, data, opts); },
    del: function (url, data, opts) { return request("DELETE", url, data, opts); }
  };
})();
