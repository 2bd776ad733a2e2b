// The second-factor card of the profile pages (macros/otp.html): asks for a new key's QR code,
// then turns the factor on with a code from the app, or off with a current code.
(function () {
  "use strict";

  function setUp(card) {
    var result = card.querySelector("[data-kv-otp-result]");
    var start = card.querySelector("[data-kv-otp-start]");
    if (start) {
      start.addEventListener("click", function () {
        window.Korvid.http.post(card.dataset.qrUrl, {}, { quiet: true }).then(function (answer) {
          if (!answer || !answer._success) {
            result.textContent = (answer && answer._msg) || "";
            return;
          }
          card.querySelector("[data-kv-otp-qr]").src = "data:image/png;base64," + answer.base64_image;
          card.querySelector("[data-kv-otp-secret]").textContent = answer.secret;
          card.querySelector("[data-kv-otp-setup]").hidden = false;
          start.hidden = true;
          card.querySelector("#otp-on-code").focus();
        });
      });
    }
    card.querySelectorAll("[data-kv-otp-form]").forEach(function (form) {
      form.addEventListener("submit", function (event) {
        event.preventDefault();
        var data = new FormData(form);
        data.append("enable", form.dataset.kvOtpForm === "on" ? "true" : "false");
        window.Korvid.http.post(card.dataset.authUrl, data, { quiet: true }).then(function (answer) {
          if (answer && answer._success) {
            window.location.reload();
            return;
          }
          result.textContent = (answer && answer._msg) || "";
        });
      });
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("[data-kv-otp]").forEach(setUp);
  });
})();
