"""A cookie-keeping HTTP client for the web suites: signs in and posts forms with the page's
CSRF token, and never follows redirects, so that a test sees where it is sent."""

import http.cookiejar
import urllib.error
import urllib.parse
import urllib.request


class Browser:
    """A cookie-keeping client that signs in and posts forms with the page's CSRF token."""

    def __init__(self, base_url):
        self.base = base_url
        self.jar = http.cookiejar.CookieJar()

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None

        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar),
                                                  NoRedirect)

    def request(self, method, path, form=None, raw=False):
        """(status, headers, body); the body as text, or as bytes with `raw`. A form may be a
        dict or a list of pairs (a key given more than once)."""
        data = None
        if form is not None:
            pairs = list(form.items()) if isinstance(form, dict) else list(form)
            data = urllib.parse.urlencode(pairs + [("csrf_token", self.csrf())]).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        try:
            with self.opener.open(req, timeout=30) as r:
                body = r.read()
                return r.status, dict(r.headers), body if raw else body.decode()
        except urllib.error.HTTPError as e:
            body = e.read()
            return e.code, dict(e.headers), body if raw else body.decode()

    def cookie(self, name):
        for c in self.jar:
            if c.name == name:
                return c.value
        return None

    def csrf(self):
        for c in self.jar:
            if c.name == "csrf_token":
                return c.value
        self.request("GET", "/")
        return self.csrf()

    def sign_in(self, username, password):
        return self.request("POST", "/", {"username": username, "password": password})
