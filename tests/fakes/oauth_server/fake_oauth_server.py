#!/usr/bin/python3
"""A fake of Google's OAuth 2.0 endpoints for installed applications, for tests and run.sh.

Serves HTTPS on 127.0.0.1 (a free port unless --port), prints "READY <port>" once it listens,
and exits when its standard input ends (with --watch-stdin) or on SIGTERM.

  GET  /o/oauth2/auth     checks the query; mode approve: 302 to a page titled
                          "Success code=<code>"; deny: a page titled "Denied error=access_denied";
                          manual: a page with Allow and Deny links.
  POST /o/oauth2/token    grant_type authorization_code (an issued code) or refresh_token (an
                          issued refresh token); client id, secret and redirect URI checked.
  GET  /userinfo/v2/me    ?access_token=<an issued access token>; else 401.
  GET  /Logout            200.

Settings: the JSON file given with --config, read again on every request (the fixture rewrites
it), members (all optional):
  mode            "approve" (default), "deny", "manual"
  code            the code the auth page issues ("4/C"); codes: more codes the token grant takes
  access_token    of the code grant ("AT1"); refresh_token ("RT1"); expires_in (3600)
  refreshed_token the refresh grant's access token ("AT2")
  email           the user information's e-mail ("tester@example.com")
  token, userinfo overrides of that endpoint's reply: {"status": n, "body": text,
                  "size": n (the normal reply padded with spaces to n bytes),
                  "location": a Location header for the token reply,
                  "shape": "not_json" | "array" | "no_access_token" | "numeric_email" |
                           "no_email" | "long_email"}
Every request is appended to --log as one JSON line: method, target, headers, form (the
form-decoded body), body.
"""
import argparse
import html
import json
import os
import signal
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REDIRECT_URI = "urn:ietf:wg:oauth:2.0:oob:auto"
CLIENT_ID = "835207164093-t7mqe2xr9dwz4hc1kpv6ysg0bn3uaf8j.apps.googleusercontent.com"
CLIENT_SECRET = "Rk4w_Tn7Hq-Zs2YcVb9Lx3Pe"

ARGS = None
LOG_LOCK = threading.Lock()


def settings():
    try:
        with open(ARGS.config, "r", encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def page(title, body=""):
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body>%s</body></html>" % (html.escape(title), body)).encode("utf-8")


def shaped(reply, override):
    """The JSON reply text with the test's override applied; (status, bytes)."""
    status = int(override.get("status", 200))
    if "body" in override:
        return status, override["body"].encode("utf-8")
    shape = override.get("shape")
    if shape == "not_json":
        return status, b"this is not JSON"
    if shape == "array":
        return status, b"[1]"
    if shape == "no_access_token":
        reply.pop("access_token", None)
    elif shape == "numeric_email":
        reply["email"] = 12345
    elif shape == "no_email":
        reply.pop("email", None)
    elif shape == "long_email":
        reply["email"] = "a" * 988 + "@example.com"
    text = json.dumps(reply, separators=(",", ":")).encode("utf-8")
    size = override.get("size")
    if size is not None:
        size = int(size)
        pad = max(size - len(text), 0)
        text = text[:-1] + b" " * pad + b"}"
    return status, text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeOAuth/1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def record(self, body):
        form = {}
        if body:
            for key, value in urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                                     keep_blank_values=True):
                form[key] = value
        line = {
            "method": self.command,
            "target": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "form": form,
            "body": body.decode("utf-8", "replace"),
        }
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")

    def send(self, status, body, content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802 - the base class's name
        self.record(b"")
        cfg = settings()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/o/oauth2/auth":
            self.auth(cfg, query)
        elif url.path == "/approval":
            code = query.get("code", "")
            body = ("<p>Please copy this code, switch to your application and paste it there:</p>"
                    "<p><b>%s</b></p>" % html.escape(code))
            self.send(200, page("Success code=" + code, body), "text/html; charset=utf-8")
        elif url.path == "/denied":
            self.send(200, page("Denied error=access_denied", "<p>Access was denied.</p>"),
                      "text/html; charset=utf-8")
        elif url.path == "/userinfo/v2/me":
            issued = {cfg.get("access_token", "AT1"), cfg.get("refreshed_token", "AT2")}
            if query.get("access_token") not in issued:
                self.send(401, b'{"error":"invalid_token"}')
                return
            reply = {"id": "1234567890", "email": cfg.get("email", "tester@example.com"),
                     "verified_email": True}
            status, body = shaped(reply, cfg.get("userinfo", {}))
            self.send(status, body)
        elif url.path == "/Logout":
            self.send(200, page("Signed out"), "text/html; charset=utf-8")
        else:
            self.send(404, page("Not found"), "text/html; charset=utf-8")

    def auth(self, cfg, query):
        expected = {"redirect_uri": REDIRECT_URI, "client_id": CLIENT_ID,
                    "response_type": "code", "access_type": "offline"}
        bad = [k for k, v in expected.items() if query.get(k) != v]
        scopes = query.get("scope", "").split(" ")
        if len(scopes) != 2 or not scopes[0].endswith("/auth/userinfo.email") or \
                not scopes[1].endswith("/auth/googletalk"):
            bad.append("scope")
        if bad:
            self.send(400, page("Error 400 invalid_request " + ",".join(bad)),
                      "text/html; charset=utf-8")
            return
        code = urllib.parse.quote(cfg.get("code", "4/C"), safe="")
        mode = cfg.get("mode", "approve")
        if mode == "deny":
            self.send(302, b"", "text/html", [("Location", "/denied")])
        elif mode == "manual":
            body = ('<h1>Zelnor wants to see your e-mail address</h1>'
                    '<p style="font-size: 150%%"><a id="allow" href="/approval?code=%s">Allow</a> '
                    '&nbsp; <a id="deny" href="/denied">Deny</a></p>' % code)
            self.send(200, page("Sign in - Fake Google Accounts", body), "text/html; charset=utf-8")
        else:
            self.send(302, b"", "text/html", [("Location", "/approval?code=" + code)])

    def do_POST(self):  # noqa: N802 - the base class's name
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        cfg = settings()
        if urllib.parse.urlsplit(self.path).path != "/o/oauth2/token":
            self.send(404, page("Not found"), "text/html; charset=utf-8")
            return
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        error = None
        if form.get("client_id") != CLIENT_ID or form.get("client_secret") != CLIENT_SECRET:
            error = "invalid_client"
        elif form.get("grant_type") == "authorization_code":
            codes = [cfg.get("code", "4/C")] + list(cfg.get("codes", []))
            if form.get("redirect_uri") != REDIRECT_URI:
                error = "redirect_uri_mismatch"
            elif form.get("code") not in codes:
                error = "invalid_grant"
            else:
                reply = {"access_token": cfg.get("access_token", "AT1"),
                         "expires_in": cfg.get("expires_in", 3600),
                         "refresh_token": cfg.get("refresh_token", "RT1"),
                         "token_type": "Bearer"}
        elif form.get("grant_type") == "refresh_token":
            if form.get("refresh_token") != cfg.get("refresh_token", "RT1"):
                error = "invalid_grant"
            else:
                reply = {"access_token": cfg.get("refreshed_token", "AT2"),
                         "expires_in": cfg.get("expires_in", 3600)}
        else:
            error = "unsupported_grant_type"
        override = cfg.get("token", {})
        if error is not None and "body" not in override and "status" not in override:
            self.send(400, json.dumps({"error": error}).encode("utf-8"))
            return
        if error is not None:
            reply = {"error": error}
        status, text = shaped(reply, override)
        location = [("Location", override["location"])] if "location" in override else []
        self.send(status, text, headers=location)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--watch-stdin", action="store_true")
    ARGS = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if ARGS.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
