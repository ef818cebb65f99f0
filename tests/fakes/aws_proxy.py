"""A forwarding proxy in front of moto, shared by the end-to-end tests and the benchmarks.

It counts client connections and requests, records every AWS call, can add a fixed latency and a
random one to each request, and can answer chosen calls with an AWS error (at once or late), hold
them unanswered, serve the VPC's route tables one a page, or run a test's function before a call
is forwarded; several such rules hold at once, and a failure can wait for another call's answer.
S3 is understood in path style (a configured endpoint)."""

import http.client
import http.server
import json
import random
import re
import threading
import time
import urllib.parse
from xml.dom import minidom
from xml.sax.saxutils import escape

REQUEST_ID = "5b2a7c1e-fault-0001"

# The error each service answers an identity without permission with (all status 403, none of
# them retried).
DENIED = {
    "eks": ("AccessDeniedException",
            "User: arn:aws:iam::123456789012:user/operator is not authorized to perform: eks:* "
            "on resource: arn:aws:eks:us-east-1:123456789012:cluster/demo"),
    "ec2": ("UnauthorizedOperation", "You are not authorized to perform this operation."),
    "s3": ("AccessDenied", "Access Denied"),
    "iam": ("AccessDenied",
            "User: arn:aws:iam::123456789012:user/operator is not authorized to perform: iam:* "
            "on resource: role demo-qvex-controller"),
}


class Call:
    """One AWS request as the proxy saw it: the service (from the signature's scope), the
    operation and its parameters (the query form, or for EKS the names in the path), and the
    access key ID that signed it."""

    def __init__(self, service, operation, params, access_key=""):
        self.service, self.operation, self.params = service, operation, params
        self.access_key = access_key

    def matches(self, service, operation, value=None):
        return (self.service == service and self.operation == operation and
                (value is None or value in self.params.values()))

    def __repr__(self):
        return "%s:%s %r" % (self.service, self.operation, self.params)


def parse_call(method, target, headers, body):
    call = parse_operation(method, target, headers, body)
    key = re.search(r"Credential=([^/]+)/", headers.get("Authorization", ""))
    call.access_key = key.group(1) if key else ""
    return call


def parse_operation(method, target, headers, body):
    scope = re.search(r"Credential=[^/]+/[0-9]+/[^/]+/([^/]+)/aws4_request",
                      headers.get("Authorization", ""))
    service = scope.group(1) if scope else ""
    if service == "eks":
        parts = [urllib.parse.unquote(p) for p in urllib.parse.urlsplit(target).path.split("/")[1:]]
        ops = {2: "DescribeCluster", 3: "ListNodegroups", 4: "DescribeNodegroup"}
        params = {"cluster": parts[1]} if len(parts) > 1 else {}
        if len(parts) == 4:
            params["nodegroup"] = parts[3]
        return Call(service, ops.get(len(parts), method + " " + target), params)
    if service == "s3":
        # Path-style addressing (a configured endpoint): /BUCKET[/KEY][?query].
        path = urllib.parse.urlsplit(target).path
        bucket, _, key = urllib.parse.unquote(path[1:]).partition("/")
        ops = {"PUT": "PutObject", "DELETE": "DeleteObject",
               "HEAD": "HeadObject" if key else "HeadBucket",
               "GET": "GetObject" if key else "ListObjectsV2"}
        return Call(service, ops.get(method, method), {"bucket": bucket, "key": key})
    form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
    return Call(service, form.pop("Action", ""), form)


def aws_error(service, code, message):
    """Status, headers and body of an AWS error answer: EC2 and IAM speak XML query errors, each in
    its own envelope; EKS speaks REST-JSON with the code in x-amzn-ErrorType."""
    headers = {"x-amzn-RequestId": REQUEST_ID}
    if service == "eks":
        headers["x-amzn-ErrorType"] = code
        headers["Content-Type"] = "application/json"
        body = json.dumps({"message": message})
    elif service == "s3":
        headers["Content-Type"] = "application/xml"
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                '<RequestId>%s</RequestId></Error>' % (code, escape(message), REQUEST_ID))
    elif service == "ec2":
        headers["Content-Type"] = "text/xml;charset=UTF-8"
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error><Code>%s</Code>'
                '<Message>%s</Message></Error></Errors><RequestID>%s</RequestID></Response>'
                % (code, escape(message), REQUEST_ID))
    else:
        headers["Content-Type"] = "text/xml"
        body = ('<ErrorResponse xmlns="https://%s.amazonaws.com/doc/2010-05-08/"><Error>'
                '<Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>'
                '<RequestId>%s</RequestId></ErrorResponse>'
                % (service, code, escape(message), REQUEST_ID))
    return 403, headers, body.encode()


def one_route_table_page(body, index):
    """moto's DescribeRouteTables answer cut down to its index-th route table, with a nextToken
    naming the next page when there is one."""
    doc = minidom.parseString(body)
    answer = doc.documentElement
    for old in answer.getElementsByTagName("nextToken"):
        old.parentNode.removeChild(old)
    table_set = answer.getElementsByTagName("routeTableSet")[0]
    tables = [n for n in table_set.childNodes if n.nodeType == n.ELEMENT_NODE]
    for i, table in enumerate(tables):
        if i != index:
            table_set.removeChild(table)
    if index + 1 < len(tables):
        token = doc.createElement("nextToken")
        token.appendChild(doc.createTextNode("page-%d" % (index + 1)))
        answer.appendChild(token)
    return doc.toxml(encoding="UTF-8")


class AWSProxy:
    """Forwards HTTP/1.1 requests to moto, each client connection over one upstream connection of
    its own, after sleeping `delay` seconds plus a random share of `jitter` seconds. `fail(...)`
    makes matching calls get an AWS error instead, `hold(...)` leaves them unanswered until
    `reset()`, `page_route_tables(...)` answers matching DescribeRouteTables calls one route table
    a page (and fails the page with the given token, if any); each adds a rule that holds until
    `reset()`, and a call follows the first rule it matches. `transform(call, body)`, when set,
    may change a successful answer's body. `calls` lists every request in the order it arrived,
    `answered` every answered one in the order the answers went out; `connections` counts client
    connections, `peak_in_flight` the most requests under way at once (a new connection's first
    request from the moment it connects)."""

    def __init__(self, upstream, delay=0.0, transform=None, jitter=0.0):
        target = urllib.parse.urlsplit(upstream)
        self.lock = threading.Lock()
        # Told of every answer that goes out, and of reset().
        self.changed = threading.Condition(self.lock)
        self.calls = []
        self.answered = []
        self.connections = 0
        self.in_flight = 0
        self.peak_in_flight = 0
        self.rules = []
        self.released = threading.Event()
        self.delay = delay
        self.jitter = jitter
        self.transform = transform
        # Called with each call before it is forwarded: a test's way to change the world between a
        # client's two requests.
        self.before = None
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # A client opens a connection to send a request at once: its request counts as
                # under way from here, or a proxy slow to read it would see fewer at once than
                # the client has.
                self.first_pending = True
                with proxy.lock:
                    proxy.connections += 1
                    proxy.started_one()
                self.up = http.client.HTTPConnection(target.hostname, target.port, timeout=30)

            def finish(self):
                super().finish()
                self.up.close()
                if self.first_pending:
                    with proxy.lock:
                        proxy.in_flight -= 1

            def log_message(self, *args):
                pass

            def forward(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                call = parse_call(self.command, self.path, self.headers, body)
                with proxy.lock:
                    proxy.calls.append(call)
                    if not self.first_pending:
                        proxy.started_one()
                    self.first_pending = False
                try:
                    self.forward_call(call, body)
                finally:
                    with proxy.lock:
                        proxy.in_flight -= 1

            def forward_call(self, call, body):
                if proxy.before:
                    proxy.before(call)
                with proxy.lock:
                    rule = next((r for r in proxy.rules if call.matches(*r[1])), None)
                    released = proxy.released
                    pause = proxy.delay + random.uniform(0, proxy.jitter)
                page = None
                if rule and rule[0] == "page":
                    token = call.params.get("NextToken", "")
                    if token == rule[2]:
                        self.answer(*aws_error(call.service, *DENIED[call.service]), call)
                        return
                    page = int(token.removeprefix("page-") or 0)
                    form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
                    form.pop("NextToken", None)
                    body = urllib.parse.urlencode(form, doseq=True).encode()
                elif rule:
                    if rule[0] == "hold":
                        released.wait(60)
                        self.close_connection = True
                        return
                    if rule[3]:
                        proxy.await_answers(rule[3], released)
                    released.wait(rule[2])
                    self.answer(*aws_error(call.service, *DENIED[call.service]), call)
                    return
                if pause:
                    time.sleep(pause)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("connection", "expect", "content-length")}
                self.up.request(self.command, self.path, body=body or None, headers=headers)
                r = self.up.getresponse()
                data = r.read()
                if 200 <= r.status < 300:
                    if proxy.transform:
                        data = proxy.transform(call, data)
                    if page is not None:
                        data = one_route_table_page(data, page)
                keep = {k: v for k, v in r.getheaders()
                        if k.lower() not in ("transfer-encoding", "connection",
                                             "content-length", "server", "date")}
                self.answer(r.status, keep, data, call)

            def answer(self, status, headers, data, call):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                # Before the answer goes out, so that a finished client run is fully recorded.
                with proxy.lock:
                    proxy.answered.append(call)
                    proxy.changed.notify_all()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def started_one(self):
        """Counts a request under way; the caller holds the lock."""
        self.in_flight += 1
        self.peak_in_flight = max(self.peak_in_flight, self.in_flight)

    def fail(self, service, operation, value=None, late=0.0, after=None):
        """Matching calls get an AWS error, after `late` seconds: later than the other answers of
        their stage. With `after`, a list of (service, operation[, value]), the `late` seconds
        start once each has been matched by an answered call (30 seconds at most, or until
        reset())."""
        with self.lock:
            self.rules.append(("fail", (service, operation, value), late, after))

    def await_answers(self, matches, released, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not (released.is_set() or all(any(c.matches(*m) for c in self.answered)
                                                for m in matches)):
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.changed.wait(left)

    def hold(self, service, operation, value=None):
        with self.lock:
            self.rules.append(("hold", (service, operation, value), None, None))

    def page_route_tables(self, value, failing_token=None):
        with self.lock:
            self.rules.append(("page", ("ec2", "DescribeRouteTables", value), failing_token,
                               None))

    def reset(self):
        with self.lock:
            self.rules = []
            self.calls = []
            self.answered = []
            self.connections = 0
            self.peak_in_flight = self.in_flight
            self.released.set()
            self.released = threading.Event()
            self.changed.notify_all()

    def stop(self):
        self.reset()
        self.server.shutdown()
        self.server.server_close()
