/*
 * The API documentation page: starts Swagger UI on #swagger-ui with the OpenAPI document named
 * by its data-kv-openapi attribute. Lives in a file of its own because the pages'
 * Content-Security-Policy runs no inline script.
 *
 * Nothing leaves this site: the online validator is off, the document's server becomes this
 * site's "/api" below the application's home path (data-kv-home of <body>), and "Try it out"
 * sends the page's CSRF token with each request, so that an administrator's browser may call the
 * API without a token (or with one entered under "Authorize").
 */
(function () {
  "use strict";

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") : "";
  }

  function failed(el, error) {
    el.textContent = "";
    var p = document.createElement("p");
    p.className = "alert alert-danger";
    p.setAttribute("role", "alert");
    p.textContent = String(error);
    el.appendChild(p);
  }

  function show(el, spec) {
    var home = document.body.getAttribute("data-kv-home") || "";
    spec.servers = [{ url: window.location.origin + home + "/api" }];
    el.textContent = "";
    window.SwaggerUIBundle({
      spec: spec,
      domNode: el,
      presets: [window.SwaggerUIBundle.presets.apis],
      layout: "BaseLayout",
      deepLinking: true,
      defaultModelsExpandDepth: -1,
      defaultModelExpandDepth: 4,
      displayRequestDuration: true,
      validatorUrl: null,
      requestInterceptor: function (req) {
        var token = csrfToken();
        if (token) req.headers["X-CSRF-Token"] = token;
        return req;
      },
    });
  }

  function start() {
    var el = document.getElementById("swagger-ui");
    if (!el || typeof window.SwaggerUIBundle !== "function") return;
    fetch(el.getAttribute("data-kv-openapi"), { credentials: "same-origin" })
      .then(function (res) {
        if (!res.ok) throw new Error(res.status + " " + res.statusText);
        return res.json();
      })
      .then(function (spec) {
        show(el, spec);
      })
      .catch(function (error) {
        failed(el, error);
      });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
