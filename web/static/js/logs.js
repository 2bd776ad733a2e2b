/*
 * logs.js: the actions of the failed-messages page. A button marked
 * data-kv-queue-action="reindex|delete|reindex-all|delete-all" with data-kv-url sends its
 * request (after the question of data-kv-confirm, when it has one): a message archived again
 * or deleted leaves the list at once; after an action on all of them the page is loaded anew
 * with its outcome. Needs global.js and http.js.
 */
(function () {
  "use strict";
  var Korvid = window.Korvid;

  function removeRow(row) {
    if (!row) return;
    var body = row.parentNode;
    row.remove();
    if (body && !body.querySelector("[data-kv-row]")) window.location.reload();
  }

  // DELETE of one message answers an empty body on success, a rendered notice otherwise.
  function deleteOne(url, row, button) {
    var form = new URLSearchParams();
    form.append("csrf_token", Korvid.csrfToken ? Korvid.csrfToken() : "");
    return fetch(url, {
      method: "DELETE",
      credentials: "same-origin",
      headers: { "X-CSRF-Token": form.get("csrf_token") },
      body: form
    }).then(function (res) {
      return res.text().then(function (text) {
        if (res.ok && text.trim() === "") {
          removeRow(row);
          return;
        }
        button.disabled = false;
        if (!Korvid.showNoticeHTML(text)) {
          Korvid.notice("danger", Korvid.text("RequestFailed", "The request failed. Please try again."));
        }
      });
    }, function () {
      button.disabled = false;
      Korvid.notice("danger", Korvid.text("Unreachable", "The server could not be reached. Check your connection."));
    });
  }

  document.addEventListener("click", function (event) {
    var button = event.target.closest("[data-kv-queue-action]");
    if (!button) return;
    var question = button.getAttribute("data-kv-confirm");
    if (question && !window.confirm(question)) return;
    var action = button.getAttribute("data-kv-queue-action");
    var url = button.getAttribute("data-kv-url");
    var row = button.closest("[data-kv-row]");
    button.disabled = true;
    if (action === "delete") {
      deleteOne(url, row, button);
      return;
    }
    var sent = action === "delete-all" ? Korvid.http.del(url) : Korvid.http.post(url);
    sent.then(function (answer) {
      if (!answer._success) {
        button.disabled = false;
        return;
      }
      if (action === "reindex") {
        removeRow(row);
      } else {
        var code = action === "delete-all" ? "DELETED" : "QUEUED_FOR_REINDEX";
        window.location.assign(window.location.pathname + "?msg=" + code);
      }
    }, function () {
      button.disabled = false;
    });
  });
})();
