"""EKS access entries for the simulation: moto keeps EKS clusters but serves none of the
access-entry API, so moto_env.py puts this WSGI layer in front of it. It answers as EKS does, in
REST-JSON with the error code in x-amzn-ErrorType:

    POST   /clusters/N/access-entries                      CreateAccessEntry
    GET    /clusters/N/access-entries                      ListAccessEntries (maxResults,
                                                           nextToken, associatedPolicyArn)
    GET    /clusters/N/access-entries/PRINCIPAL            DescribeAccessEntry
    POST   /clusters/N/access-entries/PRINCIPAL            UpdateAccessEntry
    DELETE /clusters/N/access-entries/PRINCIPAL            DeleteAccessEntry
    POST   /clusters/N/access-entries/PRINCIPAL/access-policies           AssociateAccessPolicy
    GET    /clusters/N/access-entries/PRINCIPAL/access-policies           ListAssociatedAccessPolicies
    DELETE /clusters/N/access-entries/PRINCIPAL/access-policies/POLICY    DisassociateAccessPolicy
    GET|POST|DELETE /tags/ACCESS-ENTRY-ARN                  the entry's tags
    (PRINCIPAL and POLICY are ARNs, percent-encoded as one path segment each.)

The rules EKS applies and the program meets: every call on a cluster whose authentication mode is
CONFIG_MAP (or unset) is refused with InvalidRequestException; a second entry for a principal is
ResourceInUseException; a missing cluster or entry is ResourceNotFoundException; a STANDARD
entry's groups and user name must not start with "system:", the other types take neither, and the
type is one EKS knows (InvalidParameterException); policies go on STANDARD entries only. The
principal must be an IAM role or user that exists: an entry is bound to that role as it is now
(its role ID), so a role deleted and created again under the same name is not admitted by the
old entry, as on EKS.

The entries live on moto's cluster object, so they go with the cluster. access_for() tells the
fake Kubernetes API server what EKS knows of a caller (GET /_qvex_sim/access, see moto_env.py).
"""

import json
import re
import time
import urllib.parse
import uuid

TYPES = ("STANDARD", "EC2_LINUX", "EC2_WINDOWS", "FARGATE_LINUX", "HYBRID_LINUX")
POLICY_PREFIX = "arn:aws:eks::aws:cluster-access-policy/"
POLICIES = ("AmazonEKSClusterAdminPolicy", "AmazonEKSAdminPolicy", "AmazonEKSEditPolicy",
            "AmazonEKSViewPolicy", "AmazonEKSAdminViewPolicy")
PRINCIPAL = re.compile(r"^arn:aws[a-z-]*:iam::(\d{12}):(role|user)/(?:[^/]+/)*([^/]+)$")
API_MODES = ("API", "API_AND_CONFIG_MAP")
NOT_FOUND = ("The specified principalArn could not be found. You can view your available access "
             "entries with 'list-access-entries'.")


class EKSError(Exception):
    STATUS = {"ResourceInUseException": 409, "ResourceNotFoundException": 404,
              "InvalidParameterException": 400, "InvalidRequestException": 400}

    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


def mode_of(cluster):
    """The cluster's authentication mode; one moto made without any counts as CONFIG_MAP."""
    return (getattr(cluster, "access_config", None) or {}).get("authenticationMode") or "CONFIG_MAP"


def entries_of(cluster):
    if not hasattr(cluster, "qvex_access_entries"):
        cluster.qvex_access_entries = {}
    return cluster.qvex_access_entries


def role_name(arn):
    """(account, kind, name) of an IAM role or user ARN, its path left out, as EKS and aws-auth
    compare them; None for anything else."""
    m = PRINCIPAL.match(arn or "")
    return (m.group(1), m.group(2), m.group(3)) if m else None


class AccessEntries:
    """The WSGI layer: the access-entry paths here, everything else to app."""

    def __init__(self, app, account):
        self.app = app
        self.account = account

    # --- moto's state ---

    def backend(self, service, region):
        from moto.backends import get_backend  # pylint: disable=import-outside-toplevel
        if service == "iam":
            return get_backend("iam")[self.account]["aws"]
        return get_backend(service)[self.account][region]

    def cluster(self, region, name):
        cluster = self.backend("eks", region).clusters.get(name)
        if cluster is None:
            raise EKSError("ResourceNotFoundException", "No cluster found for name: %s." % name)
        return cluster

    def principal_id(self, arn):
        """The ID of the IAM role or user arn names as it exists now; None when it does not."""
        parts = role_name(arn)
        if parts is None or parts[0] != self.account:
            return None
        iam = self.backend("iam", None)
        try:
            obj = iam.get_role(parts[2]) if parts[1] == "role" else iam.get_user(parts[2])
        except Exception:  # moto's NoSuchEntity
            return None
        return obj.id

    # --- WSGI ---

    def __call__(self, environ, start_response):
        raw = environ.get("RAW_URI") or environ.get("REQUEST_URI") or \
            urllib.parse.quote(environ.get("PATH_INFO", ""))
        path = urllib.parse.urlsplit(raw).path
        segments = path.split("/")[1:]
        served = (len(segments) >= 3 and segments[0] == "clusters"
                  and segments[2] == "access-entries") or \
            (len(segments) == 2 and segments[0] == "tags"
             and ":access-entry/" in urllib.parse.unquote(segments[1]))
        if not served:
            return self.app(environ, start_response)
        segments = [urllib.parse.unquote(s) for s in segments]
        query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""))
        try:
            length = int(environ.get("CONTENT_LENGTH") or 0)
            raw_body = environ["wsgi.input"].read(length) if length else b""
            body = json.loads(raw_body) if raw_body else {}
        except ValueError:
            body = None
        region = self.region(environ)
        try:
            if not isinstance(body, dict):
                raise EKSError("InvalidParameterException", "The request body is not valid JSON.")
            code, out = self.handle(environ["REQUEST_METHOD"], region, segments, query, body)
            headers = []
        except EKSError as e:
            code, out = EKSError.STATUS[e.code], {"message": e.message}
            headers = [("x-amzn-ErrorType", e.code)]
        data = json.dumps(out).encode()
        start_response("%d %s" % (code, {200: "OK", 400: "Bad Request", 404: "Not Found",
                                         409: "Conflict"}[code]),
                       headers + [("Content-Type", "application/json"),
                                  ("Content-Length", str(len(data))),
                                  ("x-amzn-RequestId", str(uuid.uuid4()))])
        return [data]

    @staticmethod
    def region(environ):
        scope = re.search(r"Credential=[^/]+/[0-9]+/([^/]+)/", environ.get("HTTP_AUTHORIZATION", ""))
        return scope.group(1) if scope else "us-east-1"

    def handle(self, method, region, segments, query, body):
        if segments[0] == "tags":
            return self.tags(method, region, segments[1], query, body)
        cluster = self.cluster(region, segments[1])
        if mode_of(cluster) not in API_MODES:
            raise EKSError("InvalidRequestException",
                           "The cluster's authentication mode must be set to one of [API, "
                           "API_AND_CONFIG_MAP] to perform this operation.")
        rest = segments[3:]
        if not rest and method == "POST":
            return 200, {"accessEntry": self.create(cluster, region, body)}
        if not rest and method == "GET":
            return 200, self.list_entries(cluster, query)
        if not rest:
            raise EKSError("InvalidRequestException", "Method not allowed.")
        entry = entries_of(cluster).get(rest[0])
        if entry is None:
            raise EKSError("ResourceNotFoundException", NOT_FOUND)
        if len(rest) == 1:
            if method == "GET":
                return 200, {"accessEntry": public(entry)}
            if method == "POST":
                return 200, {"accessEntry": self.update(entry, body)}
            if method == "DELETE":
                del entries_of(cluster)[rest[0]]
                return 200, {}
        if rest[1:2] == ["access-policies"]:
            head = {"clusterName": cluster.name, "principalArn": entry["principalArn"]}
            if len(rest) == 2 and method == "POST":
                return 200, dict(head, associatedAccessPolicy=self.associate(entry, body))
            if len(rest) == 2 and method == "GET":
                items, token = page(list(entry["policies"].values()), query)
                out = dict(head, associatedAccessPolicies=items)
                if token:
                    out["nextToken"] = token
                return 200, out
            if len(rest) == 3 and method == "DELETE":
                if entry["policies"].pop(rest[2], None) is None:
                    raise EKSError("ResourceNotFoundException",
                                   "The specified policyArn is not associated with this access "
                                   "entry.")
                return 200, {}
        raise EKSError("ResourceNotFoundException", "No such operation: %s %s"
                       % (method, "/".join(segments)))

    # --- operations ---

    def create(self, cluster, region, body):
        principal = body.get("principalArn") or ""
        kind = body.get("type") or "STANDARD"
        groups = body.get("kubernetesGroups") or []
        username = body.get("username")
        if kind not in TYPES:
            raise EKSError("InvalidParameterException",
                           "The type %s is invalid. Valid types are %s." % (kind, ", ".join(TYPES)))
        parts = role_name(principal)
        if parts is None:
            raise EKSError("InvalidParameterException",
                           "The principalArn %s is not a valid IAM role or user ARN." % principal)
        check_identity(kind, groups, username)
        entries = entries_of(cluster)
        if principal in entries:
            raise EKSError("ResourceInUseException",
                           "The specified access entry resource is already in use on this "
                           "cluster.")
        bound = self.principal_id(principal)
        if bound is None:
            raise EKSError("InvalidParameterException",
                           "The specified principalArn is invalid: the principal %s does not "
                           "exist." % principal)
        if kind != "STANDARD":
            username = "system:node:{{EC2PrivateDNSName}}"
            groups = []
        elif not username:
            username = ("arn:aws:sts::%s:assumed-role/%s/{{SessionName}}" % (parts[0], parts[2])
                        if parts[1] == "role" else principal)
        now = time.time()
        entry = {
            "clusterName": cluster.name, "principalArn": principal,
            "kubernetesGroups": list(groups),
            "accessEntryArn": "arn:aws:eks:%s:%s:access-entry/%s/%s/%s/%s/%s" % (
                region, self.account, cluster.name, parts[1], parts[0], parts[2], uuid.uuid4()),
            "createdAt": now, "modifiedAt": now, "tags": dict(body.get("tags") or {}),
            "username": username, "type": kind,
            "policies": {}, "bound": bound,
        }
        entries[principal] = entry
        return public(entry)

    def update(self, entry, body):
        groups = body.get("kubernetesGroups")
        username = body.get("username")
        check_identity(entry["type"], groups or [], username)
        if groups is not None:
            entry["kubernetesGroups"] = list(groups)
        if username:
            entry["username"] = username
        entry["modifiedAt"] = time.time()
        return public(entry)

    def associate(self, entry, body):
        policy = body.get("policyArn") or ""
        scope = body.get("accessScope") or {}
        if not policy.startswith(POLICY_PREFIX) or policy[len(POLICY_PREFIX):] not in POLICIES:
            raise EKSError("InvalidParameterException",
                           "The policyArn %s is not a valid access policy." % policy)
        if entry["type"] != "STANDARD":
            raise EKSError("InvalidParameterException",
                           "Access policies can only be associated with access entries of type "
                           "STANDARD.")
        kind, namespaces = scope.get("type"), scope.get("namespaces") or []
        if kind not in ("cluster", "namespace") or (kind == "namespace") != bool(namespaces):
            raise EKSError("InvalidParameterException",
                           "The accessScope must be of type cluster without namespaces, or of "
                           "type namespace with at least one namespace.")
        now = time.time()
        old = entry["policies"].get(policy)
        entry["policies"][policy] = {
            "policyArn": policy, "accessScope": {"type": kind, "namespaces": list(namespaces)},
            "associatedAt": old["associatedAt"] if old else now, "modifiedAt": now}
        return entry["policies"][policy]

    def list_entries(self, cluster, query):
        wanted = query.get("associatedPolicyArn", [None])[0]
        arns = [p for p, e in entries_of(cluster).items()
                if wanted is None or wanted in e["policies"]]
        items, token = page(arns, query)
        out = {"accessEntries": items}
        if token:
            out["nextToken"] = token
        return out

    def tags(self, method, region, arn, query, body):
        entry = next((e for c in self.backend("eks", region).clusters.values()
                      for e in entries_of(c).values() if e["accessEntryArn"] == arn), None)
        if entry is None:
            raise EKSError("ResourceNotFoundException", "Resource %s not found." % arn)
        if method == "GET":
            return 200, {"tags": dict(entry["tags"])}
        if method == "POST":
            entry["tags"].update(body.get("tags") or {})
            return 200, {}
        if method == "DELETE":
            for key in query.get("tagKeys", []):
                entry["tags"].pop(key, None)
            return 200, {}
        raise EKSError("InvalidRequestException", "Method not allowed.")

    # --- what the fake Kubernetes API server asks ---

    def access_for(self, region, cluster_name, access_key):
        """What EKS knows of the caller that signs with access_key: its ARN (STS GetCallerIdentity),
        the IAM role or user it is (None for another identity), the cluster's mode, and the
        cluster's access entry for it, if one binds it (entry: {"type", "kubernetesGroups",
        "policies": [{"policyArn", "accessScope"}]})."""
        from moto.backends import get_backend  # pylint: disable=import-outside-toplevel
        sts = get_backend("sts")[self.account]["aws"]
        _, arn, _ = sts.get_caller_identity(access_key, region)
        principal = arn
        m = re.match(r"^arn:(aws[a-z-]*):sts::(\d{12}):assumed-role/([^/]+)/", arn)
        if m:
            principal = "arn:%s:iam::%s:role/%s" % m.groups()
        cluster = self.cluster(region, cluster_name)
        who = role_name(principal)
        found = None
        for e in entries_of(cluster).values():
            if who is not None and role_name(e["principalArn"]) == who and \
                    self.principal_id(e["principalArn"]) == e["bound"]:
                found = {"type": e["type"], "kubernetesGroups": list(e["kubernetesGroups"]),
                         "policies": [{"policyArn": p["policyArn"], "accessScope": p["accessScope"]}
                                      for p in e["policies"].values()]}
        return {"arn": arn, "principal": principal if who else None, "mode": mode_of(cluster),
                "entry": found}


def check_identity(kind, groups, username):
    if kind == "STANDARD":
        for g in groups:
            if g.startswith("system:"):
                raise EKSError("InvalidParameterException",
                               "The kubernetes group name %s is invalid, it cannot start with "
                               "system:" % g)
        if username and username.startswith("system:"):
            raise EKSError("InvalidParameterException", "The username must not begin with system:")
    elif groups or username:
        raise EKSError("InvalidParameterException",
                       "The kubernetesGroups and username of an access entry of type %s cannot be "
                       "set." % kind)


def public(entry):
    return {k: v for k, v in entry.items() if k not in ("policies", "bound")}


def page(items, query):
    """One page of items by maxResults (1 to 100, 100 by default) from nextToken (an index)."""
    try:
        size = int(query.get("maxResults", ["100"])[0])
        start = int(query.get("nextToken", ["0"])[0] or 0)
    except ValueError as e:
        raise EKSError("InvalidParameterException", "Invalid maxResults or nextToken.") from e
    if not 1 <= size <= 100 or start < 0:
        raise EKSError("InvalidParameterException", "maxResults must be between 1 and 100.")
    chunk = items[start:start + size]
    return chunk, (str(start + size) if start + size < len(items) else None)
