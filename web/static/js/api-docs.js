/*
 * The API documentation page: starts Swagger UI on #swagger-ui with the OpenAPI document named
 * by its data-kv-openapi attribute. Lives in a file of its own because the pages'
 * Content-Security-Policy runs no inline script.
 *
 * Nothing leaves this site: the online validator is off, the document (served by the daemon
 * with this site's "/api" as its server) comes from the same origin, and "Try it out" sends the
 * page's CSRF token with each request, so that an administrator's browser may call the API
 * without a token (or with one entered under "Authorize").
 */
(function () {
  "use strict";

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") : "";
  }

  function start() {
    var el = document.getElementById("swagger-ui");
    if (!el || typeof window.SwaggerUIBundle !== "function") return;
    el.textContent = "";
    window.SwaggerUIBundle({
      url: el.getAttribute("data-kv-openapi"),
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

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
