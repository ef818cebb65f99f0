"""The least AWS a command that takes --cluster needs before it runs, for the tests that drive the
fake terraform without the simulation: STS GetCallerIdentity names one account, and EKS knows the
clusters of KNOWN_CLUSTERS (their ARNs name the account) and answers ResourceNotFoundException
for any other, whose account then comes from STS.

One server per test process, started on first use, on 127.0.0.1; its URL goes into
AWS_ENDPOINT_URL."""

import http.server
import json
import threading
import urllib.parse

ACCOUNT = "123456789012"
REGION = "us-east-1"
# The names DescribeCluster finds; a test that needs one adds it and removes it again.
KNOWN_CLUSTERS = set()
_server = None
_lock = threading.Lock()


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):  # the tests' output stays the program's
        pass

    def _answer(self, status, content_type, body, extra=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "identity-fake-0001")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/clusters/"):
            name = urllib.parse.unquote(self.path.split("/")[2])
            if name in KNOWN_CLUSTERS:
                self._answer(200, "application/json", json.dumps({"cluster": {
                    "name": name, "status": "ACTIVE",
                    "arn": "arn:aws:eks:%s:%s:cluster/%s" % (REGION, ACCOUNT, name)}}))
                return
            self._answer(404, "application/json",
                         '{"message": "No cluster found for name: %s."}' % name,
                         {"x-amzn-ErrorType": "ResourceNotFoundException"})
            return
        self._answer(400, "application/json", '{"message": "not served by the fake"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        if form.get("Action") == ["GetCallerIdentity"]:
            self._answer(200, "text/xml", (
                '<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
                "<GetCallerIdentityResult><Arn>arn:aws:iam::%s:user/operator</Arn>"
                "<UserId>AIDAEXAMPLE</UserId><Account>%s</Account></GetCallerIdentityResult>"
                "</GetCallerIdentityResponse>") % (ACCOUNT, ACCOUNT))
            return
        self._answer(400, "text/xml", "<ErrorResponse><Error><Code>InvalidAction</Code>"
                     "<Message>not served by the fake</Message></Error></ErrorResponse>")


def url():
    """The server's URL, starting it the first time."""
    global _server
    with _lock:
        if _server is None:
            _server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
            _server.daemon_threads = True
            threading.Thread(target=_server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d" % _server.server_address[1]
