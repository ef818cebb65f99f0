#!/usr/bin/env python3
"""A fake Kubernetes API server for the tests of qvex-setup (Python 3 standard library plus the
`cryptography` package for its certificates).

It behaves like a real API server where the program depends on it: TLS with a cluster CA, bearer
tokens, basic auth and client certificates, objects with resourceVersion, 409 Conflict and 404
NotFound Status objects, label selectors, and enough discovery for kubectl.

Contract
--------
    python3 k8s_apiserver.py --dir DIR [--token TOKEN]... [--basic USER:PASSWORD]...
                             [--accept-eks-tokens] [--seed FILE]

On start it writes into DIR (which must exist):
    ca.crt, ca.key          a fresh certificate authority (EC P-256, valid one day)
    server.crt, server.key  the serving certificate, for 127.0.0.1 and localhost, signed by the CA
    client.crt, client.key  a client certificate (CN=cert-user) signed by the CA
    kubeconfig              a kubeconfig of context "fake" for the first --token (or the client
                            certificate when no token is given), CA inline
    port                    the TCP port, written last (by rename) once connections are accepted
It serves HTTPS (HTTP/1.1, keep-alive) on 127.0.0.1 until SIGTERM, or until the process that
started it ends.

Authentication of API requests: `Authorization: Bearer <t>` with an accepted token, `Basic` with
accepted credentials, or the client certificate of the CA. With --accept-eks-tokens, any EKS token
("k8s-aws-v1." + URL-safe Base64 of a presigned STS GetCallerIdentity URL that signs the header
x-k8s-aws-id) is accepted too. Anything else gets 401 with an Unauthorized Status.

Once told where the simulated AWS is (POST /_fake/eks), the server decides the EKS tokens of the
Q-Vex roles (IAM roles named *-qvex-controller or *-qvex-worker, the identity the token's access
key has in STS, its assumed-role ARN taken as the role's) as EKS does for its cluster, by the
cluster's authentication mode: CONFIG_MAP admits a role that kube-system/aws-auth's mapRoles
names; API one that has an access entry of the cluster; API_AND_CONFIG_MAP either, the access
entry first. A role neither admits gets 401 Unauthorized; one whose access entry grants nothing
(no groups, no policy, or a policy that does not cover the request: AmazonEKSViewPolicy and
AmazonEKSAdminViewPolicy read only, a namespace scope only its namespaces) gets 403 Forbidden
beyond discovery. Group memberships are not checked further (there is no RBAC here). Every other
identity's token stays accepted, as EKS admits the cluster's creator whatever the mode.

API (JSON only):
    GET /, /version, /api, /apis, /api/v1, /apis/apps/v1        discovery
    GET /api/v1/namespaces[/NS]     default, kube-system, kube-public and every namespace that
                                    holds an object (namespaces are not stored)
    apps/v1 daemonsets and deployments, v1 configmaps:
        GET    .../<plural>                  list across namespaces (labelSelector: =, ==, !=, in,
        GET    .../namespaces/NS/<plural>    notin, key, !key; comma-separated), namespaced list
        POST   .../namespaces/NS/<plural>    create: 409 AlreadyExists when present
        GET    .../namespaces/NS/<plural>/N  get: 404 NotFound Status when absent
        PUT    .../namespaces/NS/<plural>/N  update: 409 Conflict on a stale resourceVersion; no
                                             resourceVersion means unconditional; 404 when absent
        DELETE .../namespaces/NS/<plural>/N  delete: a Success Status; 404 when absent
    Every write gives the object a new resourceVersion from one counter. A create sets uid,
    creationTimestamp and generation 1 and clears status; an update keeps the stored status and
    raises generation when spec changed. A DaemonSet's spec.selector cannot change (422 Invalid).
    Objects stored with no status read as ready (no counts at all).

Control (no authentication, never counted as API requests):
    POST   /_fake/objects   a list of objects (or {"items": [...]}) stored as given, status kept;
                            kind (DaemonSet, Deployment, ConfigMap) picks the resource
    GET    /_fake/objects   {"items": [...]}: everything stored, sorted by resource, namespace, name
    DELETE /_fake/objects   empties the store
    POST   /_fake/rules     one rule applied to later API requests that match it:
                              {"method": "PUT", "path": "/api/v1/namespaces/kube-system/configmaps/aws-auth",
                               "times": 1,            how many matching requests (-1: all)
                               "after": 0,            matching requests let through first
                               "labelSelector": "..." only requests with exactly this selector
                               and one action:
                               "respond": {"code": 409, "reason": "Conflict", "message": "..."}
                                   answer with that Status instead of handling the request
                               "mutate": {...}        apply this JSON merge patch to the stored
                                   object of path first, with a new resourceVersion (a concurrent
                                   writer); the request is then handled as usual
                               "status": {...}        answer a GET with this status in place of the
                                   stored one}
    DELETE /_fake/rules     drops every rule
    POST   /_fake/auth      {"tokens": [...], "basic": ["user:password", ...]} replaces the
                            accepted credentials
    POST   /_fake/eks       {"aws_endpoint": URL, "region": R, "cluster": NAME}: where the EKS
                            tokens of the Q-Vex roles are decided (the simulated AWS's
                            /_qvex_sim/access, tests/aws/moto_env.py) and the EKS cluster this
                            server stands for; any field left out keeps its value. {} with
                            "aws_endpoint": null turns the decision off again.
    GET    /_fake/stats     {"requests": N, "connections": N, "log": [{"method", "path", "query",
                            "code", "auth"}]}: API requests (refused ones too), connections that
                            carried at least one, and one log entry per request ("auth" is
                            "bearer", "basic", "cert" or "none"; never the secret)
    POST   /_fake/stats/reset
"""

import argparse
import base64
import copy
import datetime
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

RESOURCES = {
    # plural: (group, kind, namespaced)
    "daemonsets": ("apps", "DaemonSet"),
    "deployments": ("apps", "Deployment"),
    "configmaps": ("", "ConfigMap"),
}
KIND_TO_PLURAL = {kind: plural for plural, (_, kind) in RESOURCES.items()}

LOCK = threading.Lock()
STORE = {}  # (plural, namespace, name) -> object
RULES = []
STATE = {"rv": 1000, "requests": 0, "connections": 0, "log": []}
AUTH = {"tokens": set(), "basic": set(), "eks": False}
# Where the EKS tokens of the Q-Vex roles are decided (POST /_fake/eks); no aws_endpoint: never.
EKS = {"aws_endpoint": None, "region": "us-east-1", "cluster": "demo"}
QVEX_ROLE = re.compile(r"^arn:aws[a-z-]*:iam::\d{12}:role/(?:[^/]+/)*[^/]+-qvex-(controller|worker)$")
READ_ONLY_POLICIES = ("AmazonEKSViewPolicy", "AmazonEKSAdminViewPolicy")


# --- certificates ---------------------------------------------------------------------------

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write(path, data, mode=0o600):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_certificates(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(minutes=5), now + datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("fake-apiserver-ca"))
          .issuer_name(_name("fake-apiserver-ca")).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                         critical=False)
          .sign(ca_key, hashes.SHA256()))

    def leaf(cn, server):
        key = ec.generate_private_key(ec.SECP256R1())
        b = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(ca.subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(start).not_valid_after(end)
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                            critical=False))
        if server:
            b = b.add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                                critical=False)
        else:
            b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]),
                                critical=False)
        return b.sign(ca_key, hashes.SHA256()), key

    server, server_key = leaf("127.0.0.1", True)
    client, client_key = leaf("cert-user", False)
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
    _write(os.path.join(directory, "ca.crt"), pem(ca), 0o644)
    _write(os.path.join(directory, "ca.key"), _pem_key(ca_key))
    _write(os.path.join(directory, "server.crt"), pem(server), 0o644)
    _write(os.path.join(directory, "server.key"), _pem_key(server_key))
    _write(os.path.join(directory, "client.crt"), pem(client), 0o644)
    _write(os.path.join(directory, "client.key"), _pem_key(client_key))
    return pem(ca), pem(client), _pem_key(client_key)


def write_kubeconfig(directory, port, ca_pem, client_pem, client_key, tokens):
    if tokens:
        user = {"token": tokens[0]}
    else:
        user = {"client-certificate-data": base64.b64encode(client_pem).decode(),
                "client-key-data": base64.b64encode(client_key).decode()}
    config = {
        "apiVersion": "v1", "kind": "Config", "current-context": "fake", "preferences": {},
        "clusters": [{"name": "fake", "cluster": {
            "server": "https://127.0.0.1:%d" % port,
            "certificate-authority-data": base64.b64encode(ca_pem).decode()}}],
        "users": [{"name": "fake", "user": user}],
        "contexts": [{"name": "fake", "context": {"cluster": "fake", "user": "fake"}}],
    }
    # JSON is YAML: kubectl and the program both read it.
    _write(os.path.join(directory, "kubeconfig"), json.dumps(config, indent=2).encode())


# --- API objects ----------------------------------------------------------------------------

def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def next_rv():
    STATE["rv"] += 1
    return str(STATE["rv"])


def qualified(plural):
    group = RESOURCES[plural][0]
    return plural + "." + group if group else plural


def status(code, reason, message, details=None):
    s = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
         "message": message, "reason": reason, "code": code}
    if details is not None:
        s["details"] = details
    return code, s


def details(plural, name):
    return {"name": name, "group": RESOURCES[plural][0], "kind": plural}


def not_found(plural, name):
    return status(404, "NotFound", '%s "%s" not found' % (qualified(plural), name),
                  details(plural, name))


def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if not isinstance(target, dict):
        target = {}
    for k, v in patch.items():
        if v is None:
            target.pop(k, None)
        else:
            target[k] = merge_patch(target.get(k), v)
    return target


def parse_selector(text):
    """A list of (key, op, values) requirements; ops: in, notin, exists, !exists."""
    reqs = []
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    for p in parts:
        p = p.strip()
        m = re.match(r"^([^\s=!()]+)\s+(in|notin)\s+\(([^)]*)\)$", p)
        if m:
            reqs.append((m.group(1), m.group(2), [v.strip() for v in m.group(3).split(",")]))
            continue
        m = re.match(r"^([^\s=!]+)\s*(==|=|!=)\s*([^\s]*)$", p)
        if m:
            op = "notin" if m.group(2) == "!=" else "in"
            reqs.append((m.group(1), op, [m.group(3)]))
            continue
        if p.startswith("!"):
            reqs.append((p[1:].strip(), "!exists", []))
            continue
        if re.match(r"^[^\s=!()]+$", p):
            reqs.append((p, "exists", []))
            continue
        raise ValueError("unable to parse requirement: %s" % p)
    return reqs


def matches(obj, reqs):
    labels = (obj.get("metadata") or {}).get("labels") or {}
    for key, op, values in reqs:
        if op == "in" and labels.get(key) not in values:
            return False
        if op == "notin" and key in labels and labels[key] in values:
            return False
        if op == "exists" and key not in labels:
            return False
        if op == "!exists" and key in labels:
            return False
    return True


def store_object(obj):
    kind = obj.get("kind")
    plural = KIND_TO_PLURAL.get(kind)
    if plural is None:
        raise ValueError("unsupported kind %r" % kind)
    meta = obj.setdefault("metadata", {})
    ns = meta.setdefault("namespace", "default")
    meta.setdefault("uid", str(uuid.uuid4()))
    meta.setdefault("creationTimestamp", now_rfc3339())
    meta["resourceVersion"] = next_rv()
    STORE[(plural, ns, meta["name"])] = obj


def eks_token_query(token):
    """The query of the presigned GetCallerIdentity URL an EKS token carries; None when it is no
    EKS token or when they are not accepted."""
    prefix = "k8s-aws-v1."
    if not AUTH["eks"] or not token.startswith(prefix):
        return None
    body = token[len(prefix):]
    try:
        url = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)).decode()
    except Exception:
        return None
    q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    signed = q.get("X-Amz-SignedHeaders", [""])[0].split(";")
    if (q.get("Action") == ["GetCallerIdentity"] and "x-k8s-aws-id" in signed
            and "X-Amz-Signature" in q):
        return q
    return None


def aws_auth_roles():
    """The role ARNs kube-system/aws-auth's mapRoles names, lower-cased as aws-iam-authenticator
    compares them; an unreadable map names none, as EKS then maps nobody from it."""
    import yaml  # pylint: disable=import-outside-toplevel
    cm = STORE.get(("configmaps", "kube-system", "aws-auth")) or {}
    try:
        roles = yaml.safe_load((cm.get("data") or {}).get("mapRoles") or "[]") or []
        return {str(r["rolearn"]).lower() for r in roles if isinstance(r, dict) and "rolearn" in r}
    except (yaml.YAMLError, TypeError):
        return set()


def eks_decision(query, method, path):
    """None when the token's identity is admitted to this request, else (code, reason, message):
    how EKS answers a Q-Vex role the cluster's mode does not let in."""
    if not EKS["aws_endpoint"]:
        return None
    key = query.get("X-Amz-Credential", [""])[0].split("/")[0]
    if not key.startswith("ASIA"):
        # Long-term keys are a user's: a role signs with temporary ones. The operator's requests
        # thus cost no round trip to the simulated AWS.
        return None
    url = "%s/_qvex_sim/access?%s" % (EKS["aws_endpoint"].rstrip("/"), urllib.parse.urlencode(
        {"region": EKS["region"], "cluster": EKS["cluster"], "access_key": key}))
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            info = json.loads(r.read())
    except Exception:  # no such cluster, or the simulated AWS is gone: EKS knows nobody
        return 401, "Unauthorized", "Unauthorized"
    principal = info.get("principal") or ""
    if not QVEX_ROLE.match(principal):
        return None
    mode = info["mode"]
    entry = info["entry"] if mode in ("API", "API_AND_CONFIG_MAP") else None
    if entry is None:
        if mode in ("CONFIG_MAP", "API_AND_CONFIG_MAP") and principal.lower() in aws_auth_roles():
            return None
        return 401, "Unauthorized", "Unauthorized"
    if entry["kubernetesGroups"] or method == "GET" and path in (
            "/", "/version", "/api", "/apis", "/api/v1", "/apis/apps/v1"):
        return None
    m = re.match(r"^/(?:api/v1|apis/apps/v1)/namespaces/([^/]+)", path)
    namespace = urllib.parse.unquote(m.group(1)) if m else None
    for p in entry["policies"]:
        scope = p["accessScope"]
        if scope.get("type") == "namespace" and namespace not in (scope.get("namespaces") or []):
            continue
        if p["policyArn"].rsplit("/", 1)[-1] in READ_ONLY_POLICIES and method != "GET":
            continue
        return None
    arn = info.get("arn", principal)
    return 403, "Forbidden", 'forbidden: User "%s" cannot %s path "%s"' % (arn, method.lower(), path)


# --- HTTP -----------------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-apiserver"
    counted = False

    def log_message(self, *args):
        pass

    def send_json(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else None

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        try:
            body = self.read_body()
        except ValueError:
            body = ValueError
        if url.path.startswith("/_fake/"):
            with LOCK:
                code, out = self.control(method, url.path, body)
            return self.send_json(code, out)
        with LOCK:
            if not self.counted:
                self.counted = True
                STATE["connections"] += 1
            STATE["requests"] += 1
            auth, refused = self.authenticate(method, url.path)
            if auth is None:
                code, out = status(401, "Unauthorized", "Unauthorized")
            elif refused:
                code, out = status(*refused)
            elif body is ValueError:
                code, out = status(400, "BadRequest", "the body of the request is not JSON")
            else:
                code, out = self.api(method, url.path, urllib.parse.parse_qs(url.query), body)
            STATE["log"].append({"method": method, "path": url.path, "query": url.query,
                                 "code": code, "auth": auth or "none"})
        self.send_json(code, out)

    def authenticate(self, method, path):
        """How the request authenticates ("bearer", "basic", "cert", or None for not at all), and
        the Status an EKS token's identity is refused with (None when it is let in)."""
        header = self.headers.get("Authorization") or ""
        if header.startswith("Bearer "):
            token = header[len("Bearer "):]
            if token in AUTH["tokens"]:
                return "bearer", None
            query = eks_token_query(token)
            if query is None:
                return None, None
            refused = eks_decision(query, method, path)
            if refused and refused[0] == 401:
                return None, None
            return "bearer", refused
        if header.startswith("Basic "):
            try:
                pair = base64.b64decode(header[len("Basic "):]).decode()
            except Exception:
                return None, None
            return ("basic" if pair in AUTH["basic"] else None), None
        if header:
            return None, None
        try:
            cert = self.connection.getpeercert()
        except Exception:
            cert = None
        return ("cert" if cert else None), None

    # --- control ---

    def control(self, method, path, body):
        if path == "/_fake/objects" and method == "POST":
            items = body.get("items", []) if isinstance(body, dict) else (body or [])
            try:
                for obj in items:
                    store_object(copy.deepcopy(obj))
            except (ValueError, KeyError, AttributeError) as e:
                return 400, {"error": str(e)}
            return 200, {"stored": len(items)}
        if path == "/_fake/objects" and method == "GET":
            return 200, {"items": [STORE[k] for k in sorted(STORE)]}
        if path == "/_fake/objects" and method == "DELETE":
            STORE.clear()
            return 200, {}
        if path == "/_fake/rules" and method == "POST":
            rule = dict(body)
            rule.setdefault("times", 1)
            RULES.append(rule)
            return 200, {}
        if path == "/_fake/rules" and method == "DELETE":
            RULES.clear()
            return 200, {}
        if path == "/_fake/auth" and method == "POST":
            AUTH["tokens"] = set(body.get("tokens", []))
            AUTH["basic"] = set(body.get("basic", []))
            return 200, {}
        if path == "/_fake/eks" and method == "POST":
            for k in ("aws_endpoint", "region", "cluster"):
                if k in body:
                    EKS[k] = body[k]
            return 200, dict(EKS)
        if path == "/_fake/stats" and method == "GET":
            return 200, {"requests": STATE["requests"], "connections": STATE["connections"],
                         "log": STATE["log"]}
        if path == "/_fake/stats/reset" and method == "POST":
            STATE["requests"] = 0
            STATE["connections"] = 0
            STATE["log"] = []
            return 200, {}
        return 404, {"error": "no such control endpoint"}

    # --- API ---

    def take_rule(self, method, path, selector):
        for rule in RULES:
            if rule.get("method", method) != method or rule.get("path", path) != path:
                continue
            if rule.get("labelSelector", selector) != selector:
                continue
            if rule["times"] == 0:
                continue
            if rule.get("after", 0) > 0:
                rule["after"] -= 1
                continue
            if rule["times"] > 0:
                rule["times"] -= 1
            return rule
        return None

    def api(self, method, path, query, body):
        discovery = self.discovery(method, path)
        if discovery is not None:
            return 200, discovery
        namespaces = self.namespaces(method, path)
        if namespaces is not None:
            return namespaces
        m = re.match(r"^/(?:api/v1|apis/apps/v1)(?:/namespaces/([^/]+))?/([a-z]+)(?:/([^/]+))?$",
                     path)
        if not m or m.group(2) not in RESOURCES or \
                (RESOURCES[m.group(2)][0] == "apps") != path.startswith("/apis/apps/v1/"):
            return status(404, "NotFound", "the server could not find the requested resource")
        ns, plural, name = m.group(1), m.group(2), m.group(3)
        ns = urllib.parse.unquote(ns) if ns else None
        name = urllib.parse.unquote(name) if name else None

        rule = self.take_rule(method, path, query.get("labelSelector", [""])[0])
        if rule and "respond" in rule:
            r = rule["respond"]
            code = r.get("code", 500)
            return status(code, r.get("reason", "InternalError"),
                          r.get("message", "injected failure"), r.get("details"))
        if rule and "mutate" in rule and name:
            key = (plural, ns, name)
            if key in STORE:
                obj = merge_patch(copy.deepcopy(STORE[key]), rule["mutate"])
                obj["metadata"]["resourceVersion"] = next_rv()
                STORE[key] = obj

        if method == "GET" and name is None:
            try:
                reqs = parse_selector(query.get("labelSelector", [""])[0])
            except ValueError as e:
                return status(400, "BadRequest", str(e))
            items = [copy.deepcopy(o) for (p, n, _), o in sorted(STORE.items())
                     if p == plural and (ns is None or n == ns) and matches(o, reqs)]
            for o in items:
                o.pop("kind", None)
                o.pop("apiVersion", None)
            group = RESOURCES[plural][0]
            return 200, {"kind": RESOURCES[plural][1] + "List",
                         "apiVersion": group + "/v1" if group else "v1",
                         "metadata": {"resourceVersion": str(STATE["rv"])}, "items": items}
        if ns is None:
            return status(405, "MethodNotAllowed",
                          "the server does not allow this method on the requested resource")
        if method == "GET":
            obj = STORE.get((plural, ns, name))
            if obj is None:
                return not_found(plural, name)
            out = copy.deepcopy(obj)
            if rule and "status" in rule:
                out["status"] = copy.deepcopy(rule["status"])
            return 200, out
        if method == "POST" and name is None:
            return self.create(plural, ns, body)
        if method == "PUT" and name is not None:
            return self.update(plural, ns, name, body)
        if method == "DELETE" and name is not None:
            obj = STORE.pop((plural, ns, name), None)
            if obj is None:
                return not_found(plural, name)
            return 200, {"kind": "Status", "apiVersion": "v1", "metadata": {},
                         "status": "Success", "details": dict(details(plural, name),
                                                              uid=obj["metadata"].get("uid"))}
        return status(405, "MethodNotAllowed",
                      "the server does not allow this method on the requested resource")

    def check_body(self, plural, ns, body):
        if not isinstance(body, dict) or not isinstance(body.get("metadata"), dict):
            return status(400, "BadRequest", "the object has no metadata")
        kind = body.get("kind")
        if kind is not None and kind != RESOURCES[plural][1]:
            return status(400, "BadRequest", "the kind %r does not belong on %s" % (kind, plural))
        body_ns = body["metadata"].get("namespace")
        if body_ns and body_ns != ns:
            return status(400, "BadRequest", "the namespace of the provided object does not "
                          "match the namespace sent on the request")
        return None

    def create(self, plural, ns, body):
        bad = self.check_body(plural, ns, body)
        if bad:
            return bad
        meta = body["metadata"]
        name = meta.get("name")
        if not name:
            return status(422, "Invalid", "%s.%s \"\" is invalid: metadata.name: Required value: "
                          "name or generateName is required" % (RESOURCES[plural][1],
                                                               RESOURCES[plural][0]))
        if (plural, ns, name) in STORE:
            return status(409, "AlreadyExists", '%s "%s" already exists' % (qualified(plural), name),
                          details(plural, name))
        if meta.get("resourceVersion"):
            return status(400, "BadRequest", "resourceVersion should not be set on objects to be "
                          "created")
        group = RESOURCES[plural][0]
        obj = copy.deepcopy(body)
        obj["kind"] = RESOURCES[plural][1]
        obj["apiVersion"] = group + "/v1" if group else "v1"
        obj["metadata"]["namespace"] = ns
        obj["metadata"]["uid"] = str(uuid.uuid4())
        obj["metadata"]["creationTimestamp"] = now_rfc3339()
        obj["metadata"]["resourceVersion"] = next_rv()
        if plural != "configmaps":
            obj["metadata"]["generation"] = 1
            obj["status"] = {}
        STORE[(plural, ns, name)] = obj
        return 201, copy.deepcopy(obj)

    def update(self, plural, ns, name, body):
        bad = self.check_body(plural, ns, body)
        if bad:
            return bad
        meta = body["metadata"]
        if meta.get("name") != name:
            return status(400, "BadRequest", "the name of the object (%s) does not match the name "
                          "on the URL (%s)" % (meta.get("name"), name))
        key = (plural, ns, name)
        old = STORE.get(key)
        if old is None:
            return not_found(plural, name)
        rv = meta.get("resourceVersion")
        if rv and rv != old["metadata"]["resourceVersion"]:
            return status(409, "Conflict", 'Operation cannot be fulfilled on %s "%s": the object '
                          "has been modified; please apply your changes to the latest version and "
                          "try again" % (qualified(plural), name), details(plural, name))
        if plural == "daemonsets":
            old_sel = (old.get("spec") or {}).get("selector")
            new_sel = (body.get("spec") or {}).get("selector")
            if old_sel != new_sel:
                return status(422, "Invalid", 'DaemonSet.apps "%s" is invalid: spec.selector: '
                              "Invalid value: %s: field is immutable" % (name, json.dumps(new_sel)),
                              details(plural, name))
        obj = copy.deepcopy(body)
        obj["kind"] = old["kind"]
        obj["apiVersion"] = old["apiVersion"]
        for k in ("uid", "creationTimestamp", "namespace"):
            if k in old["metadata"]:
                obj["metadata"][k] = old["metadata"][k]
        if plural != "configmaps":
            # Status belongs to the status subresource: an update of the object keeps it.
            if "status" in old:
                obj["status"] = copy.deepcopy(old["status"])
            else:
                obj.pop("status", None)
            generation = old["metadata"].get("generation", 1)
            if obj.get("spec") != old.get("spec"):
                generation += 1
            obj["metadata"]["generation"] = generation
        obj["metadata"]["resourceVersion"] = next_rv()
        STORE[key] = obj
        return 200, copy.deepcopy(obj)

    def namespaces(self, method, path):
        # Namespaces are not stored: the usual ones and every one that holds an object exist.
        m = re.match(r"^/api/v1/namespaces(?:/([^/]+))?$", path)
        if not m or method != "GET":
            return None
        names = sorted({"default", "kube-system", "kube-public"} | {n for (_, n, _) in STORE})
        ns = lambda n: {"kind": "Namespace", "apiVersion": "v1", "metadata": {"name": n},
                        "status": {"phase": "Active"}}
        if m.group(1) is None:
            return 200, {"kind": "NamespaceList", "apiVersion": "v1", "metadata": {},
                         "items": [ns(n) for n in names]}
        name = urllib.parse.unquote(m.group(1))
        if name not in names:
            return status(404, "NotFound", 'namespaces "%s" not found' % name,
                          {"name": name, "kind": "namespaces"})
        return 200, ns(name)

    def discovery(self, method, path):
        if method != "GET":
            return None
        port = self.server.server_address[1]
        if path == "/":
            return {"paths": ["/api", "/api/v1", "/apis", "/apis/apps/v1", "/version"]}
        if path == "/version":
            return {"major": "1", "minor": "29", "gitVersion": "v1.29.0-fake",
                    "platform": "linux/amd64"}
        if path == "/api":
            return {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": [
                {"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1:%d" % port}]}
        if path == "/apis":
            v = {"groupVersion": "apps/v1", "version": "v1"}
            return {"kind": "APIGroupList", "apiVersion": "v1",
                    "groups": [{"name": "apps", "versions": [v], "preferredVersion": v}]}
        verbs = ["create", "delete", "get", "list", "update"]
        res = lambda name, kind, short: {"name": name, "singularName": kind.lower(),
                                         "namespaced": True, "kind": kind, "verbs": verbs,
                                         "shortNames": short}
        if path == "/api/v1":
            return {"kind": "APIResourceList", "groupVersion": "v1",
                    "resources": [res("configmaps", "ConfigMap", ["cm"]),
                                  dict(res("namespaces", "Namespace", ["ns"]), namespaced=False,
                                       verbs=["get", "list"])]}
        if path == "/apis/apps/v1":
            return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "apps/v1",
                    "resources": [res("daemonsets", "DaemonSet", ["ds"]),
                                  res("deployments", "Deployment", ["deploy"])]}
        return None


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        # Headers and body go out in separate writes: without this, Nagle's algorithm and the
        # client's delayed acknowledgement hold every answer back by tens of milliseconds.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs on the connection's own thread, at its first read.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a client that hangs up or fails the handshake is no concern of the tests


def watch_parent(parent):
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.5)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--token", action="append", default=[])
    p.add_argument("--basic", action="append", default=[])
    p.add_argument("--accept-eks-tokens", action="store_true")
    p.add_argument("--seed")
    # Without it the server ends with the process that started it, so that a test that dies
    # leaves no server behind; the sandbox's --keep leaves it running on purpose.
    p.add_argument("--outlive-parent", action="store_true")
    args = p.parse_args()

    AUTH["tokens"] = set(args.token)
    AUTH["basic"] = set(args.basic)
    AUTH["eks"] = args.accept_eks_tokens
    if args.seed:
        with open(args.seed) as f:
            seed = json.load(f)
        for obj in seed.get("items", []) if isinstance(seed, dict) else seed:
            store_object(obj)

    ca_pem, client_pem, client_key = make_certificates(args.dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.crt"),
                            os.path.join(args.dir, "server.key"))
    context.load_verify_locations(os.path.join(args.dir, "ca.crt"))
    context.verify_mode = ssl.CERT_OPTIONAL

    server = Server(context)
    port = server.server_address[1]
    write_kubeconfig(args.dir, port, ca_pem, client_pem, client_key, args.token)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if not args.outlive_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    _write(os.path.join(args.dir, "port"), str(port).encode(), 0o644)
    server.serve_forever()


if __name__ == "__main__":
    main()
