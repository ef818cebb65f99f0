#!/usr/bin/env python3
"""Kubeconfig refresh: median wall time of `qvex-setup update-kubeconfig` for a standalone stack,
side by side with `aws eks update-kubeconfig` writing the entry of the same cluster into the same
kind of file, in the same run. awscli reads the cluster from a local moto server (DescribeCluster);
qvex-setup reads it from the infra-eks module's outputs and signs a fresh EKS token.

qvex-setup runs twice: once with a terraform stand-in that is a shell script printing the
recorded outputs (what qvex-setup itself costs), once with the Python fake of tests/fakes (closer
to a real `terraform output`, which costs more still). No network is used: the token is signed
with dummy credentials, awscli talks to moto on 127.0.0.1.

Usage: bench/update_kubeconfig.py [path/to/qvex-setup] [runs]
"""

import base64
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import KUBECONFIG  # noqa: E402  (the same kubeconfig the end-to-end tests start from)

BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "qvex-setup")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
CLUSTER = "bench"
REGION = "us-east-1"

# `terraform -chdir=DIR output -json`, answered from the state the Python fake would print.
SH_TERRAFORM = """#!/bin/sh
dir=.
for a in "$@"; do case "$a" in -chdir=*) dir="${a#-chdir=}";; esac; done
if [ -f "$dir/fake-tf-state.json" ]; then cat "$dir/fake-tf-state.json"; else echo '{}'; fi
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(argv, env):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, check=False)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{r.stdout.decode()}")
    return wall


def bench(name, argv, env):
    measure(argv, env)  # warm the page cache
    med = statistics.median(measure(argv, env) for _ in range(RUNS))
    print(f"{name:44s} median {med * 1000:8.1f} ms")
    return med


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def main():
    if not shutil.which("aws") or not shutil.which("moto_server"):
        raise SystemExit("needs aws (awscli) and moto_server on PATH")
    tmp = tempfile.mkdtemp(prefix="qvex-bench-kc-")
    moto = None
    try:
        home = os.path.join(tmp, "home")
        aws_env = {
            "HOME": home, "PATH": os.environ["PATH"],
            "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
            "AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
            "AWS_REGION": REGION, "AWS_DEFAULT_REGION": REGION,
            "AWS_CONFIG_FILE": os.path.join(tmp, "none"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(tmp, "none"),
            "AWS_EC2_METADATA_DISABLED": "true",
        }

        # awscli's side: a moto server holding the cluster.
        port = free_port()
        endpoint = f"http://127.0.0.1:{port}"
        moto = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                urllib.request.urlopen(endpoint + "/moto-api/", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        subprocess.run(["aws", "eks", "create-cluster", "--endpoint-url", endpoint,
                        "--name", CLUSTER, "--role-arn", "arn:aws:iam::123456789012:role/eks",
                        "--resources-vpc-config", "subnetIds=subnet-1"],
                       env=aws_env, check=True, stdout=subprocess.DEVNULL)
        described = json.loads(subprocess.run(
            ["aws", "eks", "describe-cluster", "--endpoint-url", endpoint, "--name", CLUSTER],
            env=aws_env, check=True, stdout=subprocess.PIPE).stdout)["cluster"]

        # qvex-setup's side: the same cluster as the infra-eks module's outputs.
        # A real CA certificate: after the first run the entry is the current context, from which
        # every later run's start-up builds its Kubernetes client.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=ca",
                        "-keyout", os.path.join(tmp, "ca.key"), "-out", os.path.join(tmp, "ca.crt")],
                       check=True, capture_output=True)
        with open(os.path.join(tmp, "ca.crt"), "rb") as f:
            ca = f.read()
        outputs = {
            "eks_cluster_name": CLUSTER,
            "eks_cluster_arn": described["arn"],
            "eks_cluster_endpoint": described["endpoint"],
            "eks_cluster_certificate_authority_data": base64.b64encode(ca).decode(),
        }
        state = os.path.join(home, ".qvex", CLUSTER)
        write(os.path.join(state, "qvex.state", "fake-tf-state.json"), json.dumps(
            {"is_standalone_flow": {"sensitive": False, "type": "bool", "value": True}}))
        write(os.path.join(state, "infra-k8s.state", "fake-tf-state.json"), json.dumps(
            {k: {"sensitive": False, "type": "string", "value": v} for k, v in outputs.items()}))
        kubeconfig = os.path.join(home, ".kube", "config")
        aws_kubeconfig = os.path.join(home, ".kube", "config-aws")
        write(kubeconfig, KUBECONFIG, 0o600)
        write(aws_kubeconfig, KUBECONFIG, 0o600)

        sh_bin = os.path.join(tmp, "sh-bin")
        write(os.path.join(sh_bin, "terraform"), SH_TERRAFORM, 0o755)
        py_bin = os.path.join(tmp, "py-bin")
        os.makedirs(py_bin)
        os.symlink(os.path.join(HERE, "..", "tests", "fakes", "terraform"),
                   os.path.join(py_bin, "terraform"))

        qvex = [os.path.abspath(BINARY), "update-kubeconfig", "--cluster", CLUSTER,
                "--kubeconfig", kubeconfig]
        print(f"{RUNS} runs each")
        q_sh = bench("qvex-setup update-kubeconfig (sh terraform)", qvex,
                     dict(aws_env, PATH=sh_bin + ":" + os.environ["PATH"]))
        q_py = bench("qvex-setup update-kubeconfig (Python fake)", qvex,
                     dict(aws_env, PATH=py_bin + ":" + os.environ["PATH"]))
        a = bench("aws eks update-kubeconfig (moto)",
                  ["aws", "eks", "update-kubeconfig", "--endpoint-url", endpoint, "--name", CLUSTER,
                   "--kubeconfig", aws_kubeconfig], aws_env)
        print(f"qvex-setup is {a / q_sh:6.1f}x faster (sh terraform), "
              f"{a / q_py:6.1f}x faster (Python fake terraform); goal >= 10x")
    finally:
        if moto is not None:
            moto.terminate()
            moto.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
