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

    def request(self, method, path, form=None):
        data = None
        if form is not None:
            data = urllib.parse.urlencode({**form, "csrf_token": self.csrf()}).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        try:
            with self.opener.open(req, timeout=30) as r:
                return r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode()

    def csrf(self):
        for c in self.jar:
            if c.name == "csrf_token":
                return c.value
        self.request("GET", "/")
        return self.csrf()

    def sign_in(self, username, password):
        return self.request("POST", "/", {"username": username, "password": password})
