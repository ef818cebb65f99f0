#!/usr/bin/env python3
"""AWS calls: a precheck-sized sequence of calls (cluster and node groups, network, route tables,
images, snapshots, N-Surge IAM, cluster existence) made by the project's AWS library
(bench/aws_calls.cpp, target qvex_bench_aws) and by boto3 in one Python process, side by side in
the same run, against a local moto seeded by tests/aws/moto_env.py.

Both clients reach moto through the same small forwarder, which counts the TCP connections and
requests and sums the time moto took to start answering each request (the server's own time), so
the client-side cost is the wall time minus that. A second pass puts a TLS-terminating forwarder
(self-signed certificate, trusted through AWS_CA_BUNDLE) in front of moto.

Usage: bench/aws_calls.py [path/to/qvex_bench_aws] [rounds]
Figures are printed, not judged.
"""

import datetime
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "qvex_bench_aws")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
CLUSTER = "demo"
KINDS = ("controller", "worker")
IMAGE_PATTERNS = (["Corvane-Management-Server-*"], ["nsurge-controller-*"], ["nsurge-worker-*"])


class Forwarder:
    """Accepts connections on 127.0.0.1 (TLS when given a context) and relays them to moto,
    counting connections, requests and the time moto is busy answering."""

    def __init__(self, target_port, tls=None):
        self.target_port = target_port
        self.tls = tls
        self.lock = threading.Lock()
        self.reset()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.connections = 0
            self.requests = 0
            self.server_s = 0.0
            self.inflight = 0
            self.busy_since = 0.0

    def snapshot(self):
        with self.lock:
            return self.connections, self.requests, self.server_s

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            reader = conn.makefile("rb")
            while True:
                request = read_message(reader)
                if request is None:
                    return
                # The server's time is the time at least one request is at moto: concurrent
                # requests count once, as they do in the client's wall time.
                with self.lock:
                    self.requests += 1
                    self.inflight += 1
                    if self.inflight == 1:
                        self.busy_since = time.perf_counter()
                try:
                    answer = self._ask_moto(request)
                finally:
                    with self.lock:
                        self.inflight -= 1
                        if self.inflight == 0:
                            self.server_s += time.perf_counter() - self.busy_since
                conn.sendall(answer)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()

    def _ask_moto(self, request):
        """Sends one request to moto on a connection of its own and returns the answer made
        persistent: moto closes its connections, which must not count against the client."""
        with socket.create_connection(("127.0.0.1", self.target_port)) as upstream:
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            upstream.sendall(request)
            head, body = read_message(upstream.makefile("rb"), until_close=True, split=True)
        lines = head.decode("latin-1").split("\r\n")
        status = "HTTP/1.1 " + lines[0].split(" ", 1)[1]
        kept = [l for l in lines[1:] if l and l.split(":", 1)[0].strip().lower()
                not in ("connection", "content-length", "transfer-encoding", "keep-alive")]
        kept.append(f"Content-Length: {len(body)}")
        return ("\r\n".join([status] + kept) + "\r\n\r\n").encode("latin-1") + body


def read_message(reader, until_close=False, split=False):
    """Reads one HTTP/1.1 message (head and Content-Length or chunked body, or up to the close
    when until_close is set). None at a clean end of the stream."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = reader.readline()
        if not line:
            if head:
                raise ValueError("truncated message")
            return None
        head += line
    fields = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    if "content-length" in fields:
        body = reader.read(int(fields["content-length"]))
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(reader.readline().split(b";")[0], 16)
            chunk = reader.read(size + 2)[:size]
            if size == 0:
                while reader.readline() not in (b"\r\n", b""):
                    pass
                break
            body += chunk
        if not split:
            raise ValueError("chunked requests are not relayed")
    elif until_close:
        body = reader.read()
    else:
        body = b""
    return (head[:-4], body) if split else head + body


def self_signed(directory):
    """Writes a certificate for 127.0.0.1 and its key; returns (cert path, key path)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "cert.pem")
    key_path = os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def boto3_round(clients, ids):
    """The same calls the library makes for one round, in the same order."""
    eks, ec2, iam = clients["eks"], clients["ec2"], clients["iam"]
    cluster = eks.describe_cluster(name=CLUSTER)["cluster"]
    for ng in eks.list_nodegroups(clusterName=CLUSTER)["nodegroups"]:
        eks.describe_nodegroup(clusterName=CLUSTER, nodegroupName=ng)
    vpc_cfg = cluster["resourcesVpcConfig"]
    vpc = ec2.describe_vpcs(VpcIds=[vpc_cfg["vpcId"]])["Vpcs"][0]
    ec2.describe_dhcp_options(DhcpOptionsIds=[vpc["DhcpOptionsId"]])
    subnets = ec2.describe_subnets(SubnetIds=vpc_cfg["subnetIds"])["Subnets"]
    for subnet in subnets:
        tables = ec2.describe_route_tables(
            Filters=[{"Name": "association.subnet-id", "Values": [subnet["SubnetId"]]}])
        for table in tables["RouteTables"]:
            for route in table.get("Routes", []):
                if route.get("NatGatewayId"):
                    ec2.describe_nat_gateways(NatGatewayIds=[route["NatGatewayId"]])
                elif route.get("GatewayId", "").startswith("igw-"):
                    ec2.describe_internet_gateways(InternetGatewayIds=[route["GatewayId"]])
    groups = list(vpc_cfg.get("securityGroupIds", []))
    if vpc_cfg.get("clusterSecurityGroupId"):
        groups.append(vpc_cfg["clusterSecurityGroupId"])
    ec2.describe_security_groups(GroupIds=groups)
    ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_cfg["vpcId"]]}])
    for patterns in IMAGE_PATTERNS:
        images = ec2.describe_images(Filters=[{"Name": "name", "Values": patterns},
                                              {"Name": "state", "Values": ["available"]}])
        sorted(images["Images"], key=lambda i: i.get("CreationDate", ""), reverse=True)
    for snap in (ids["snap-ubuntu"], ids["snap-k8s"]):
        ec2.describe_snapshots(SnapshotIds=[snap],
                               Filters=[{"Name": "status", "Values": ["completed"]}])
    for kind in KINDS:
        try:
            iam.get_role(RoleName=f"{CLUSTER}-qvex-{kind}")
        except iam.exceptions.NoSuchEntityException:
            pass
    for kind in KINDS:
        try:
            iam.get_instance_profile(InstanceProfileName=f"{CLUSTER}-qvex-{kind}")
        except iam.exceptions.NoSuchEntityException:
            pass
    eks.describe_cluster(name=CLUSTER)


def run_boto3(endpoint, region, ids, ca_bundle):
    """One Python process: clients built once, then ROUNDS rounds. Returns the driver's figures."""
    t0 = time.perf_counter()
    import boto3
    import_ms = (time.perf_counter() - t0) * 1000
    t0 = time.perf_counter()
    session = boto3.session.Session(region_name=region)
    clients = {s: session.client(s, endpoint_url=endpoint, verify=ca_bundle or None)
               for s in ("eks", "ec2", "iam")}
    init_ms = (time.perf_counter() - t0) * 1000
    rounds = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        boto3_round(clients, ids)
        rounds.append((time.perf_counter() - t) * 1000)
    return {"import_ms": import_ms, "init_ms": init_ms, "rounds_ms": rounds}


def run_ours(endpoint, region, ids, env):
    env = dict(env, AWS_ENDPOINT_URL=endpoint)
    r = subprocess.run([DRIVER, region, ids["snap-ubuntu"], ids["snap-k8s"], CLUSTER, str(ROUNDS)],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode().strip() or f"exit status {r.returncode}")
    return json.loads(r.stdout.decode().splitlines()[-1])


def measure(name, fn, fwd):
    fwd.reset()
    start = time.perf_counter()
    try:
        figures = fn()
    except Exception as e:  # a failed side is reported, the other still measured
        print(f"  {name:8s} FAILED: {e}")
        return None
    wall = (time.perf_counter() - start) * 1000
    conns, reqs, server_s = fwd.snapshot()
    rounds = figures["rounds_ms"]
    mean = statistics.fmean(rounds)
    server_ms = server_s * 1000 / len(rounds)
    own = f" (library's count {figures['connections']})" if "connections" in figures else ""
    print(f"  {name:6s} connections {conns:2d}{own}  requests/round {reqs / len(rounds):4.1f}  "
          f"first round {rounds[0]:6.1f} ms  median {statistics.median(rounds):6.1f} ms  "
          f"mean {mean:6.1f} ms = server {server_ms:6.1f} + client {mean - server_ms:6.1f}  "
          f"set-up {figures.get('import_ms', 0) + figures['init_ms']:6.1f} ms  "
          f"process {wall:7.1f} ms")
    return mean, server_ms


def compare(ours, boto):
    if not ours or not boto:
        return
    print(f"  ours/boto3: mean round {ours[0] / boto[0]:.2f}, "
          f"client side alone {(ours[0] - ours[1]) / max(boto[0] - boto[1], 1e-9):.2f}")


def main():
    if not os.path.exists(DRIVER):
        raise SystemExit(f"{DRIVER} not found: cmake --build BUILD --target qvex_bench_aws")
    moto = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "aws", "moto_env.py")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        info = json.loads(moto.stdout.readline())
        port = int(info["endpoint"].rsplit(":", 1)[1])
        region, ids = info["region"], info["ids"]
        with tempfile.TemporaryDirectory() as tmp:
            env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
            env.update(HOME=tmp, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
                       AWS_CONFIG_FILE=os.path.join(tmp, "none"),
                       AWS_SHARED_CREDENTIALS_FILE=os.path.join(tmp, "none"),
                       AWS_EC2_METADATA_DISABLED="true")
            os.environ.clear()
            os.environ.update(env)

            plain = Forwarder(port)
            endpoint = f"http://127.0.0.1:{plain.port}"
            # Warm moto (its first answers build caches) so neither side pays for that.
            run_ours(endpoint, region, ids, env)
            print(f"AWS calls, {ROUNDS} rounds each, moto at {info['endpoint']}")
            print("plain HTTP:")
            ours = measure("ours", lambda: run_ours(endpoint, region, ids, env), plain)
            boto = measure("boto3", lambda: run_boto3(endpoint, region, ids, None), plain)
            compare(ours, boto)

            cert, key = self_signed(tmp)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(cert, key)
            secure = Forwarder(port, tls)
            endpoint = f"https://127.0.0.1:{secure.port}"
            tls_env = dict(env, AWS_CA_BUNDLE=cert)
            os.environ["AWS_CA_BUNDLE"] = cert
            print("TLS (self-signed, trusted through AWS_CA_BUNDLE):")
            ours = measure("ours", lambda: run_ours(endpoint, region, ids, tls_env), secure)
            boto = measure("boto3", lambda: run_boto3(endpoint, region, ids, cert), secure)
            compare(ours, boto)
    finally:
        moto.terminate()
        moto.wait()


if __name__ == "__main__":
    main()
