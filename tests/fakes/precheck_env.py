#!/usr/bin/env python3
"""A simulated AWS account and EKS cluster for precheck runs, shared by the end-to-end tests, the
sandbox and the benchmark.

It starts the project's fake Kubernetes API server (TLS with its own cluster CA) and moto seeded
from tests/aws/data/moto_scenario.json, changed so that the EKS cluster "demo" points at the fake
API server (endpoint and CA) and the region's snapshots carry the built-in manifest's IDs.

As a script it starts both, prints one JSON line with what a client needs, and runs until SIGTERM
or SIGINT:

    precheck_env.py --dir DIR [--endpoint private|forbidden]
                    [--auth-mode CONFIG_MAP|API_AND_CONFIG_MAP|API]

    {"aws_endpoint": "...", "region": "us-east-1", "kube_server": "https://127.0.0.1:PORT",
     "kubeconfig": "DIR/kubeconfig", "cluster": "demo", "ids": {...}}
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
MOTO_ENV = os.path.join(SOURCE_DIR, "tests", "aws", "moto_env.py")
BASE_SCENARIO = os.path.join(SOURCE_DIR, "tests", "aws", "data", "moto_scenario.json")
FAKE_K8S = os.path.join(SOURCE_DIR, "tests", "fakes", "k8s_apiserver.py")
MANIFEST = os.path.join(SOURCE_DIR, "src", "product", "manifest.json")

CLUSTER = "demo"
KUBE_TOKEN = "sandbox-token"


def aws_node(namespace="kube-system", ready=3, desired=3):
    return {
        "apiVersion": "apps/v1", "kind": "DaemonSet",
        "metadata": {"name": "aws-node", "namespace": namespace,
                     "labels": {"app.kubernetes.io/name": "aws-node", "k8s-app": "aws-node"}},
        "spec": {"selector": {"matchLabels": {"k8s-app": "aws-node"}},
                 "template": {"metadata": {"labels": {"k8s-app": "aws-node"}},
                              "spec": {"containers": [{
                                  "name": "aws-node",
                                  "image": "602401143452.dkr.ecr.us-east-1.amazonaws.com/"
                                           "amazon-k8s-cni:v1.18.1"}]}}},
        "status": {"desiredNumberScheduled": desired, "numberReady": ready,
                   "currentNumberScheduled": desired, "numberAvailable": ready,
                   "updatedNumberScheduled": desired},
    }


def ebs_csi_node():
    return {
        "apiVersion": "apps/v1", "kind": "DaemonSet",
        "metadata": {"name": "ebs-csi-node", "namespace": "kube-system",
                     "labels": {"app": "ebs-csi-node"}},
        "spec": {"selector": {"matchLabels": {"app": "ebs-csi-node"}},
                 "template": {"metadata": {"labels": {"app": "ebs-csi-node"}},
                              "spec": {"containers": [{"name": "ebs-plugin",
                                                       "image": "aws/ebs-csi:1"}]}}},
        "status": {"desiredNumberScheduled": 3, "numberReady": 3},
    }


NODE_ROLE = ("- rolearn: arn:aws:iam::123456789012:role/nodes\n"
             "  username: system:node:{{EC2PrivateDNSName}}\n"
             "  groups:\n  - system:bootstrappers\n  - system:nodes\n")


def aws_auth(map_roles=NODE_ROLE):
    """kube-system/aws-auth as EKS leaves it: the node group's role mapped."""
    data = {"mapUsers": "[]\n"}
    if map_roles is not None:
        data["mapRoles"] = map_roles
    return {"apiVersion": "v1", "kind": "ConfigMap",
            "metadata": {"name": "aws-auth", "namespace": "kube-system"}, "data": data}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario_for(kube_server, ca_file):
    with open(BASE_SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    with open(MANIFEST, encoding="utf-8") as f:
        manifest = json.load(f)
    region = scenario.get("region", "us-east-1")
    for c in scenario["eks_clusters"]:
        if c["name"] == CLUSTER:
            c["endpoint"] = kube_server
            c["ca_file"] = ca_file
    ids = {"snap-ubuntu": manifest["Snapshots"]["ubuntu"][region],
           "snap-k8s": manifest["Snapshots"]["k8s-129"][region]}
    for s in scenario["snapshots"]:
        if s["ref"] in ids:
            s["id"] = ids[s["ref"]]
    return scenario


class PrecheckEnv:
    """Starts the fake API server and moto; stop() ends both.

    endpoint: "public" (the API server lets the EKS token in), "forbidden" (it answers the probe
    with 403), or "private" (the cluster's endpoint is a port nobody listens on).
    spawn: extra subprocess.Popen arguments for both servers (the sandbox runs them in their own
    session, out of reach of a Ctrl-C meant for the program under test).
    outlive: the fake API server keeps running when the process that made this object ends
    (by default it stops with it).
    log: a file for what both servers print (by default they share this process's output).
    extend: when given, called with the scenario before moto is seeded, to change it in place.
    auth_mode: the cluster's authentication mode (CONFIG_MAP, API_AND_CONFIG_MAP or API); by
    default the scenario's, API_AND_CONFIG_MAP. set_auth_mode() changes it later.

    The fake API server decides the EKS tokens of the Q-Vex roles by that mode, as EKS does
    (tests/fakes/k8s_apiserver.py, POST /_fake/eks): status_as() and admitted() ask it with a
    role's token.
    """

    def __init__(self, directory, endpoint="public", spawn=None, outlive=False, log=None,
                 extend=None, auth_mode=None):
        self.dir = directory
        self.auth_mode = auth_mode
        self.procs = []
        self.spawn = dict(spawn or {})
        if log:
            self.spawn["stderr"] = log
        self.log = log
        self.outlive = outlive
        self.extend = extend
        try:
            self._start(endpoint)
        except BaseException:
            self.stop()
            raise

    def _start(self, endpoint):
        kdir = os.path.join(self.dir, "k8s")
        os.makedirs(kdir, exist_ok=True)
        seed = os.path.join(self.dir, "k8s-seed.json")
        with open(seed, "w", encoding="utf-8") as f:
            json.dump([aws_node()], f)
        args = [sys.executable, FAKE_K8S, "--dir", kdir, "--token", KUBE_TOKEN, "--seed", seed]
        if endpoint != "forbidden":
            args.append("--accept-eks-tokens")
        if self.outlive:
            args.append("--outlive-parent")
        self.procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                           **self.spawn))
        port_file = os.path.join(kdir, "port")
        for _ in range(1500):
            if os.path.exists(port_file):
                break
            if self.procs[-1].poll() is not None:
                raise RuntimeError("the fake Kubernetes API server did not start")
            time.sleep(0.02)
        else:
            raise RuntimeError("the fake Kubernetes API server did not start")
        with open(port_file, encoding="utf-8") as f:
            self.kube_server = "https://127.0.0.1:" + f.read().strip()
        self.kubeconfig = os.path.join(kdir, "kubeconfig")
        self.ca_file = os.path.join(kdir, "ca.crt")
        if endpoint == "forbidden":
            # A real API server answers a token it cannot map to a user with 403 on "/".
            self.api("POST", "/_fake/rules", {
                "method": "GET", "path": "/", "times": -1, "respond": {
                    "code": 403, "reason": "Forbidden",
                    "message": 'forbidden: User "system:anonymous" cannot get path "/"'}})

        cluster_endpoint = self.kube_server
        if endpoint == "private":
            cluster_endpoint = "https://127.0.0.1:%d" % free_port()
        scenario_file = os.path.join(self.dir, "moto-scenario.json")
        scenario = scenario_for(cluster_endpoint, self.ca_file)
        if self.auth_mode:
            for c in scenario["eks_clusters"]:
                if c["name"] == CLUSTER:
                    c["authentication_mode"] = self.auth_mode
        if self.extend:
            self.extend(scenario)
        with open(scenario_file, "w", encoding="utf-8") as f:
            json.dump(scenario, f, indent=1)
        moto = subprocess.Popen([sys.executable, MOTO_ENV, "--scenario", scenario_file],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                **self.spawn)
        self.procs.append(moto)
        line = moto.stdout.readline()
        if not line:
            raise RuntimeError("moto did not start")
        info = json.loads(line)
        self.aws_endpoint = info["endpoint"]
        self.region = info["region"]
        self.ids = info["ids"]
        self.api("POST", "/_fake/eks", {"aws_endpoint": self.aws_endpoint, "region": self.region,
                                        "cluster": CLUSTER})

    def sim_control(self, path, body):
        """One request to the simulated AWS's control paths (POST /_qvex_sim/PATH of
        tests/aws/moto_env.py); the decoded JSON answer."""
        import urllib.request  # pylint: disable=import-outside-toplevel
        req = urllib.request.Request(self.aws_endpoint + "/_qvex_sim/" + path, method="POST",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def set_auth_mode(self, mode, cluster=CLUSTER):
        """Sets the cluster's authentication mode: what DescribeCluster shows in accessConfig, what
        the access-entry API allows and how the fake API server admits the Q-Vex roles."""
        self.sim_control("eks-cluster", {"region": self.region, "name": cluster,
                                         "authentication_mode": mode})

    def role_token(self, role_arn, cluster=CLUSTER):
        """An EKS token for cluster, as `aws eks get-token` makes it, signed with the credentials
        of a session of role_arn (moto's AssumeRole), or with the operator's (client_env()) when
        role_arn is None."""
        import base64  # pylint: disable=import-outside-toplevel
        import boto3  # pylint: disable=import-outside-toplevel
        from botocore.auth import SigV4QueryAuth  # pylint: disable=import-outside-toplevel
        from botocore.awsrequest import AWSRequest  # pylint: disable=import-outside-toplevel
        from botocore.credentials import Credentials  # pylint: disable=import-outside-toplevel
        sts = boto3.client("sts", region_name=self.region, endpoint_url=self.aws_endpoint,
                           aws_access_key_id="testing", aws_secret_access_key="testing")
        c = ({"AccessKeyId": "testing", "SecretAccessKey": "testing", "SessionToken": None}
             if role_arn is None else
             sts.assume_role(RoleArn=role_arn, RoleSessionName="qvex-test")["Credentials"])
        request = AWSRequest(method="GET", url="https://sts.%s.amazonaws.com/?Action="
                             "GetCallerIdentity&Version=2011-06-15" % self.region,
                             headers={"x-k8s-aws-id": cluster})
        SigV4QueryAuth(Credentials(c["AccessKeyId"], c["SecretAccessKey"], c["SessionToken"]),
                       "sts", self.region, expires=60).add_auth(request)
        return "k8s-aws-v1." + base64.urlsafe_b64encode(request.url.encode()).decode().rstrip("=")

    def status_as(self, role_arn, method="GET", path="/api/v1/namespaces/kube-system/configmaps",
                  cluster=CLUSTER):
        """The HTTP status the fake API server answers a request made with role_arn's EKS token
        for cluster with: 200 when the cluster admits the role to it, 401 when it knows the role
        by no mechanism its mode uses, 403 when it knows it but grants it nothing there. The fake
        API server stands for cluster from here on."""
        import ssl  # pylint: disable=import-outside-toplevel
        import urllib.error  # pylint: disable=import-outside-toplevel
        import urllib.request  # pylint: disable=import-outside-toplevel
        self.api("POST", "/_fake/eks", {"cluster": cluster})
        ctx = ssl.create_default_context(cafile=self.ca_file)
        req = urllib.request.Request(self.kube_server + path, method=method, headers={
            "Authorization": "Bearer " + self.role_token(role_arn, cluster)})
        try:
            with urllib.request.urlopen(req, context=ctx) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def admitted(self, role_arn, cluster=CLUSTER):
        """Whether the cluster lets role_arn's EKS token read its ConfigMaps now."""
        return self.status_as(role_arn, cluster=cluster) == 200

    def info(self):
        return {"aws_endpoint": self.aws_endpoint, "region": self.region,
                "kube_server": self.kube_server, "kubeconfig": self.kubeconfig,
                "cluster": CLUSTER, "ids": self.ids}

    def api(self, method, path, body=None):
        """One request to the fake API server as the tests make them (control paths /_fake/...
        need no credentials); the decoded JSON answer, or None for an empty one."""
        import ssl  # pylint: disable=import-outside-toplevel
        import urllib.request  # pylint: disable=import-outside-toplevel
        ctx = ssl.create_default_context(cafile=self.ca_file)
        req = urllib.request.Request(self.kube_server + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=ctx) as r:
            data = r.read()
        return json.loads(data) if data else None

    def client_env(self, aws_endpoint=None):
        """What qvex-setup needs to talk to the simulation: dummy credentials, the endpoint."""
        return {
            "AWS_ENDPOINT_URL": aws_endpoint or self.aws_endpoint,
            "AWS_ACCESS_KEY_ID": "testing",
            "AWS_SECRET_ACCESS_KEY": "testing",
            "AWS_REGION": self.region,
            "AWS_EC2_METADATA_DISABLED": "true",
        }

    def module_env(self):
        """What the simulated Terraform modules of tests/modules need beside client_env(): the
        fake API server for the autoscaler and for the endpoint of a cluster infra-eks makes, and
        an interpreter that has boto3."""
        return {
            "QVEX_SIM_KUBE_SERVER": self.kube_server,
            "QVEX_SIM_KUBE_TOKEN": KUBE_TOKEN,
            "QVEX_SIM_KUBE_CA": self.ca_file,
            "QVEX_SIM_PYTHON": sys.executable,
        }

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if p.stdout:
                p.stdout.close()
        self.procs = []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--endpoint", default="public", choices=["public", "private", "forbidden"])
    parser.add_argument("--auth-mode", choices=["CONFIG_MAP", "API_AND_CONFIG_MAP", "API"])
    args = parser.parse_args()
    env = PrecheckEnv(args.dir, args.endpoint, auth_mode=args.auth_mode)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        print(json.dumps(env.info()), flush=True)
        while not stop.wait(0.2):
            pass
    finally:
        env.stop()


if __name__ == "__main__":
    main()
