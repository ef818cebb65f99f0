"""What the provisioners of the simulated modules share: the failure switch, AWS and Kubernetes
clients, and the file through which a module hands the values it learnt to Terraform.

pack.py copies this file into every archive, beside the module's own provision.py. The contract
(environment variables, outputs) is in README.md beside it.

A provisioner runs as

    "${QVEX_SIM_PYTHON:-python3}" provision.py create|destroy

with QVEX_SIM_INPUT holding the terraform_data resource's input as JSON:

    {"module": "qvex-iam", "params": {...}}

and QVEX_SIM_SCRIPT naming provision.py. Paths stay out of the input: Terraform keeps it in the
state and compares it at every plan, and they are those of one operator's working directory.

Terraform evaluates outputs before a provisioner can tell it anything, so a module that has to
return values only the simulation decides (IDs, IP addresses) writes them as the outputs of a
Terraform state file (QVEX_SIM_OUTPUTS), which the module reads back with terraform_remote_state
once the provisioner is done.
"""

import base64
import json
import os
import ssl
import sys
import time
import urllib.error
import urllib.request

PHASES = ("create", "destroy")


class SimError(Exception):
    """A failure the provisioner reports in one line, without a traceback."""


def log(module, text):
    print("qvex-sim %s: %s" % (module, text), flush=True)


def failure_requested(module, phase, setting=None):
    """QVEX_SIM_FAIL is a comma-separated list of module:phase entries (blanks ignored); the
    module's provisioner of that phase fails before it changes anything."""
    if setting is None:
        setting = os.environ.get("QVEX_SIM_FAIL", "")
    wanted = "%s:%s" % (module, phase)
    return any(entry.strip() == wanted for entry in setting.split(","))


def delay_requested(module, phase, setting=None):
    """QVEX_SIM_DELAY is a comma-separated list of module:phase:seconds entries; the module's
    provisioner of that phase waits that long before it acts (a slow cloud, for the tests of
    what the operator sees meanwhile)."""
    if setting is None:
        setting = os.environ.get("QVEX_SIM_DELAY", "")
    for entry in setting.split(","):
        parts = [p.strip() for p in entry.split(":")]
        if len(parts) == 3 and parts[:2] == [module, phase]:
            return float(parts[2])
    return 0.0


def wait_at_gate(module, phase, setting=None, timeout=120.0):
    """QVEX_SIM_GATE is a comma-separated list of module:phase:path entries; the module's
    provisioner of that phase creates path + ".reached" and waits, at most timeout seconds, until
    path exists (a test holds a run in the middle of its apply, and lets it go)."""
    if setting is None:
        setting = os.environ.get("QVEX_SIM_GATE", "")
    for entry in setting.split(","):
        parts = entry.strip().split(":", 2)
        if len(parts) == 3 and parts[:2] == [module, phase]:
            with open(parts[2] + ".reached", "w", encoding="utf-8"):
                pass
            deadline = time.monotonic() + timeout
            while not os.path.exists(parts[2]) and time.monotonic() < deadline:
                time.sleep(0.05)


# The environment's credential sources besides the access keys: a web identity and the
# credentials endpoint of a container.
OTHER_CREDENTIAL_VARIABLES = (
    "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_SESSION_NAME",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")


def record_identity(module, phase):
    """With QVEX_SIM_IDENTITY_LOG set, appends one JSON line to that file: the access key ID that
    an AWS SDK resolves here (no request is made), the variables that chose it, and the modes of
    the shared files named and of their directories. The secret key is never written."""
    path = os.environ.get("QVEX_SIM_IDENTITY_LOG")
    if not path:
        return
    import boto3  # pylint: disable=import-outside-toplevel
    try:
        creds = boto3.Session().get_credentials()
        key = creds.access_key if creds else None
    except Exception as e:  # pylint: disable=broad-except
        key = "error: %s" % type(e).__name__
    names = ("AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "KUBECONFIG")
    record = {"module": module, "phase": phase, "access_key": key,
              "env": {n: os.environ[n] for n in names if n in os.environ},
              "env_keys": sorted(n for n in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                             "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY",
                                             "AWS_SECRET_KEY") if n in os.environ),
              "env_sources": sorted(n for n in OTHER_CREDENTIAL_VARIABLES if n in os.environ),
              "modes": {}}
    for n in ("AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"):
        f = os.environ.get(n)
        if f and os.path.exists(f):
            record["modes"][f] = oct(os.stat(f).st_mode & 0o7777)
            d = os.path.dirname(f)
            record["modes"][d] = oct(os.stat(d).st_mode & 0o7777)
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def main(module, handlers):
    """Runs handlers[phase](params, inp) for the phase named on the command line."""
    if len(sys.argv) != 2 or sys.argv[1] not in PHASES:
        print("usage: provision.py create|destroy", file=sys.stderr)
        sys.exit(2)
    phase = sys.argv[1]
    try:
        inp = json.loads(os.environ["QVEX_SIM_INPUT"])
    except (KeyError, ValueError) as e:
        print("qvex-sim %s: QVEX_SIM_INPUT is missing or not JSON: %s" % (module, e),
              file=sys.stderr)
        sys.exit(2)
    record_identity(module, phase)
    time.sleep(delay_requested(module, phase))
    wait_at_gate(module, phase)
    if failure_requested(module, phase):
        print("qvex-sim %s: %s failed on purpose (QVEX_SIM_FAIL=%s)"
              % (module, phase, os.environ["QVEX_SIM_FAIL"]), file=sys.stderr)
        sys.exit(1)
    try:
        handlers[phase](inp["params"], inp)
    except SimError as e:
        print("qvex-sim %s: %s failed: %s" % (module, phase, e), file=sys.stderr)
        sys.exit(1)
    except ImportError as e:
        print("qvex-sim %s: %s (the interpreter %s lacks it; point QVEX_SIM_PYTHON at one that "
              "has boto3)" % (module, e, sys.executable), file=sys.stderr)
        sys.exit(1)


# --- AWS ------------------------------------------------------------------------------------

def default_region():
    # qvex-setup reads AWS_REGION, which botocore ignores; AWS_DEFAULT_REGION is botocore's own.
    return os.environ.get("AWS_REGION") or os.environ.get("AWS_DEFAULT_REGION") or None


def aws(service, region=None):
    """A boto3 client; boto3 itself honours AWS_ENDPOINT_URL and the credential variables."""
    import boto3
    return boto3.client(service, region_name=region or default_region())


def client_error_code(e):
    return getattr(e, "response", {}).get("Error", {}).get("Code", "")


def sim_control(path, body):
    """POSTs to the control endpoint that moto_env.py serves beside the AWS APIs."""
    endpoint = os.environ.get("AWS_ENDPOINT_URL", "")
    if not endpoint:
        raise SimError("AWS_ENDPOINT_URL is not set: the simulation runs against moto only")
    req = urllib.request.Request(endpoint.rstrip("/") + "/_qvex_sim/" + path, method="POST",
                                 data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        text = e.read().decode(errors="replace")
        if e.code == 404 and "no such control endpoint" not in text and "no EKS" not in text:
            text += " (is moto running through tests/aws/moto_env.py?)"
        raise SimError("%s answered %d: %s" % (req.full_url, e.code, text)) from None


def sim_tags(module, key, value):
    """The tags by which destroy finds what create made (destroy knows only the input)."""
    return [{"Key": "qvex-sim:module", "Value": module}, {"Key": key, "Value": value}]


def tag_filters(module, key, value):
    return [{"Name": "tag:qvex-sim:module", "Values": [module]},
            {"Name": "tag:" + key, "Values": [value]}]


# --- Kubernetes -----------------------------------------------------------------------------

class Kube:
    """A minimal client of the fake Kubernetes API server (any API server, really).

    QVEX_SIM_KUBE_SERVER, QVEX_SIM_KUBE_TOKEN and QVEX_SIM_KUBE_CA (a PEM file) say where and
    how; when QVEX_SIM_KUBE_SERVER is not set, the EKS cluster `cluster` (looked up in AWS) gives
    the endpoint and CA, and an EKS token made from the AWS credentials authenticates, as a
    provider configured from the cluster would do.
    """

    def __init__(self, cluster=None):
        server = os.environ.get("QVEX_SIM_KUBE_SERVER", "")
        token = os.environ.get("QVEX_SIM_KUBE_TOKEN", "")
        ca_file = os.environ.get("QVEX_SIM_KUBE_CA", "")
        ca_data = None
        if not server:
            if not cluster:
                raise SimError("QVEX_SIM_KUBE_SERVER is not set and no EKS cluster is named")
            try:
                c = aws("eks").describe_cluster(name=cluster)["cluster"]
            except Exception as e:
                raise SimError("QVEX_SIM_KUBE_SERVER is not set and EKS cluster %r cannot be "
                               "described: %s" % (cluster, e)) from None
            server = c["endpoint"]
            if not ca_file:
                ca_data = base64.b64decode(c["certificateAuthority"]["data"]).decode()
            if not token:
                token = eks_token(cluster)
        self.server = server.rstrip("/")
        self.token = token
        self.ctx = ssl.create_default_context(cafile=ca_file or None, cadata=ca_data)

    def request(self, method, path, body=None, auth=True):
        """(status code, decoded JSON body); HTTP errors are answers too."""
        headers = {"Accept": "application/json"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        if auth and self.token:
            headers["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request(self.server + path, method=method, headers=headers,
                                     data=None if body is None else json.dumps(body).encode())
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=30) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                return e.code, json.loads(raw)
            except ValueError:
                return e.code, {"message": raw.decode(errors="replace")}
        except urllib.error.URLError as e:
            raise SimError("cannot reach the Kubernetes API server %s: %s"
                           % (self.server, e.reason)) from None


def eks_token(cluster):
    """An EKS bearer token: a presigned STS GetCallerIdentity URL that signs x-k8s-aws-id."""
    sts = aws("sts", default_region() or "us-east-1")

    def add_cluster_header(request, **_):
        request.headers["x-k8s-aws-id"] = cluster

    sts.meta.events.register("before-sign.sts.GetCallerIdentity", add_cluster_header)
    url = sts.generate_presigned_url("get_caller_identity", Params={}, ExpiresIn=60,
                                     HttpMethod="GET")
    return "k8s-aws-v1." + base64.urlsafe_b64encode(url.encode()).decode().rstrip("=")


# --- outputs --------------------------------------------------------------------------------

def _cty_type(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return ["list", "string"]
    raise TypeError("no Terraform type for %r" % (value,))


def outputs_file():
    """The file named by QVEX_SIM_OUTPUTS, which the module's terraform_remote_state reads."""
    path = os.environ.get("QVEX_SIM_OUTPUTS", "")
    if not path:
        raise SimError("QVEX_SIM_OUTPUTS is not set: the module's provisioner names its outputs "
                       "file there")
    return path


def write_outputs(outputs):
    """Writes outputs (name -> value) as a Terraform state that terraform_remote_state reads."""
    path = outputs_file()
    state = {
        "version": 4, "terraform_version": "1.11.0", "serial": 1,
        "lineage": "qvex-sim", "resources": [], "check_results": None,
        "outputs": {k: {"value": v, "type": _cty_type(v)} for k, v in sorted(outputs.items())},
    }
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)
    os.replace(tmp, path)


def remove_outputs():
    try:
        os.remove(outputs_file())
    except FileNotFoundError:
        pass
