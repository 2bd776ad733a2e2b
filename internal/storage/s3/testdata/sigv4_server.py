"""A minimal S3 endpoint that checks every request's signature with botocore.

It serves one bucket from memory (PUT, GET and multi-object delete) and answers 403
SignatureDoesNotMatch whenever botocore's own SigV4 signer does not produce the signature that
the client sent, or the body does not match its x-amz-content-sha256 / x-amz-checksum-sha256.
It listens on 127.0.0.1 on a free port and prints "listening on 127.0.0.1:PORT".

Usage: sigv4_server.py ACCESS_KEY SECRET_KEY REGION
"""

import base64
import hashlib
import hmac
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ACCESS_KEY, SECRET_KEY, REGION = sys.argv[1:4]
OBJECTS = {}
AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"", ctype="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, code, message):
        body = (f"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{code}</Code>"
                f"<Message>{message}</Message></Error>").encode()
        self.reply(status, body)

    def verify(self, body):
        """Returns None when the request is genuine, else the reason."""
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            return "malformed Authorization header"
        access_key, date, region, signed, signature = m.groups()
        if access_key != ACCESS_KEY or region != REGION:
            return "wrong credential scope"
        amz_date = self.headers.get("X-Amz-Date", "")
        if not amz_date.startswith(date):
            return "X-Amz-Date does not match the credential date"
        names = signed.split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in names:
                return f"{required} is not signed"
        if self.headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            return "x-amz-content-sha256 does not match the body"
        checksum = self.headers.get("x-amz-checksum-sha256")
        if checksum is not None and checksum != base64.b64encode(
                hashlib.sha256(body).digest()).decode():
            return "x-amz-checksum-sha256 does not match the body"
        headers = {n: self.headers.get(n) for n in names}
        if any(v is None for v in headers.values()):
            return "a signed header is missing: " + signed + " have " + repr(dict(self.headers))
        url = f"http://{self.headers['Host']}{self.path}"
        request = AWSRequest(method=self.command, url=url, headers=headers, data=body)
        request.context["timestamp"] = amz_date
        auth = S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3", REGION)
        canonical = auth.canonical_request(request)
        expected = auth.signature(auth.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(expected, signature):
            return "signature differs from botocore's; canonical request was: " + repr(canonical)
        return None

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        problem = self.verify(body)
        if problem:
            sys.stderr.write(f"REJECTED {self.command} {self.path}: {problem}\n")
            sys.stderr.flush()
            return self.error(403, "SignatureDoesNotMatch", problem.replace("<", "&lt;"))
        path, _, query = self.path.partition("?")
        if self.command == "PUT":
            OBJECTS[path] = body
            return self.reply(200)
        if self.command == "GET":
            if path not in OBJECTS:
                return self.error(404, "NoSuchKey", "The specified key does not exist.")
            return self.reply(200, OBJECTS[path], "application/octet-stream")
        if self.command == "POST" and query == "delete=":
            md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
            if self.headers.get("Content-MD5") != md5:
                return self.error(400, "BadDigest", "Content-MD5 does not match")
            for key in re.findall(r"<Key>([^<]*)</Key>", body.decode()):
                OBJECTS.pop(f"{path}/{key}", None)
            return self.reply(200, b"<DeleteResult></DeleteResult>")
        return self.error(405, "MethodNotAllowed", self.command)

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
