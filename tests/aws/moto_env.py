#!/usr/bin/env python3
"""Runs moto on 127.0.0.1 and seeds it with an AWS environment described by a JSON scenario.

Usage:
    moto_env.py [--scenario FILE] [--port N]

--scenario defaults to data/moto_scenario.json beside this script; --port 0 (the default) takes a
free port. Once the environment is seeded, one JSON line goes to standard output:

    {"endpoint": "http://127.0.0.1:PORT", "region": "us-east-1", "account": "123456789012",
     "ids": {"<ref>": "<AWS id>", ...}}

The server then runs until the process gets SIGTERM or SIGINT, so whoever started it decides its
lifetime. Point clients at it with AWS_ENDPOINT_URL=<endpoint> and any static credentials.

Beside the AWS APIs the same port answers POST /_qvex_sim/eks-cluster (see SimControl), through
which the simulated Terraform modules of tests/modules point a new EKS cluster at the fake
Kubernetes API server and the tests set a cluster's authentication mode, and GET
/_qvex_sim/access, through which the fake Kubernetes API server learns what EKS knows of a
caller. EKS access entries, which moto does not serve, are served by tests/aws/eks_access.py.

Moto runs inside this process (not as a separate moto_server) so that the seeding can set what the
AWS APIs offer no way to set: image creation dates and states, snapshot states, and the EKS
cluster's VPC id, cluster security group, access configuration and health issues.

Scenario format (every list optional; "ref" names an object so that others and the printed "ids"
can refer to it):

  region             the region everything is created in
  vpcs               {ref, cidr, dhcp: {key: [values]}}   -> ids[ref], ids[ref + ":dhcp"]
  internet_gateways  {ref, vpc}                           attached to the VPC
  subnets            {ref, vpc, cidr, az, map_public_ip, tags: {k: v}}
  nat_gateways       {ref, subnet}                        with a fresh elastic IP
  route_tables       {ref, vpc, subnets: [refs], routes: [{cidr, gateway | nat}]}
                     -> also ids[ref + ":main"] for the VPC's main route table
  security_groups    {ref, vpc, name, description}
  iam_roles          {name, service}                      trust policy for that service principal
  instance_profiles  {name, role}                         role optional
  eks_clusters       {name, version, role, vpc, subnets, security_groups, cluster_security_group,
                      endpoint_public_access, endpoint_private_access, public_access_cidrs,
                      authentication_mode, health_issues: [{code, message, resourceIds}],
                      endpoint, ca_file (a PEM file, stored Base64 as EKS does),
                      nodegroups: [{name, role, subnets, release_version}]}
  images             {ref, name, creation_date, state}    state defaults to "available"
  snapshots          {ref, id, description, size, state}  state defaults to "completed"; id
                                                          replaces the generated snapshot id
  s3_buckets         {name, region}                       region defaults to the scenario's
"""

import argparse
import base64
import datetime
import json
import os
import signal
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", default=os.path.join(HERE, "data", "moto_scenario.json"))
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)

    # Moto would otherwise load thousands of public images at start; none is needed here.
    os.environ.setdefault("MOTO_AMIS_PATH", os.path.join(HERE, "data", "no_default_amis.json"))
    os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
    os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")
    for name in ("AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_ENDPOINT_URL"):
        os.environ.pop(name, None)

    import logging
    logging.getLogger("werkzeug").setLevel(logging.ERROR)

    import boto3
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=args.port, verbose=False)
    server.start()
    # No request can have arrived yet: nobody knows the port before the line printed below.
    from eks_access import AccessEntries
    entries = AccessEntries(server._server.app, DEFAULT_ACCOUNT_ID)
    server._server.app = SimControl(entries, DEFAULT_ACCOUNT_ID)
    host, port = server.get_host_and_port()
    endpoint = f"http://{host}:{port}"
    region = scenario.get("region", "us-east-1")

    def client(service, in_region=region):
        return boto3.client(service, region_name=in_region, endpoint_url=endpoint)

    ids = Seeder(scenario, client, region, DEFAULT_ACCOUNT_ID).run()
    print(json.dumps({"endpoint": endpoint, "region": region, "account": DEFAULT_ACCOUNT_ID,
                      "ids": ids}), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    server.stop()


CLUSTER_FIELDS = ("vpc_id", "cluster_security_group_id", "authentication_mode", "health_issues",
                  "endpoint", "certificate_authority_data")


def set_cluster_fields(cluster, fields):
    """Sets on a moto EKS cluster what EKS decides itself and CreateCluster cannot set."""
    if "vpc_id" in fields:
        cluster.resources_vpc_config["vpcId"] = fields["vpc_id"]
    if "cluster_security_group_id" in fields:
        cluster.resources_vpc_config["clusterSecurityGroupId"] = fields["cluster_security_group_id"]
    if "authentication_mode" in fields:
        cluster.access_config = {"authenticationMode": fields["authentication_mode"],
                                 "bootstrapClusterCreatorAdminPermissions": True}
    if "health_issues" in fields:
        cluster.health = {"issues": fields["health_issues"]}
    if "endpoint" in fields:
        cluster.endpoint = fields["endpoint"]
    if "certificate_authority_data" in fields:
        cluster.certificate_authority = {"data": fields["certificate_authority_data"]}


class SimControl:
    """WSGI middleware in front of moto for what the simulated Terraform modules need and the AWS
    APIs cannot do: a new EKS cluster must answer at the fake Kubernetes API server, and only this
    process can change the cluster moto keeps.

        POST /_qvex_sim/eks-cluster
            {"region": R, "name": N, and any of the CLUSTER_FIELDS}
            -> 200 {"name": N, "changed": [...]}; 404 when moto has no such cluster; 400 on a
               body that is not such an object. authentication_mode (CONFIG_MAP,
               API_AND_CONFIG_MAP or API) is what DescribeCluster then shows in accessConfig and
               what the access-entry API and the fake API server's admission go by.
        GET /_qvex_sim/access?region=R&cluster=N&access_key=K
            -> 200 AccessEntries.access_for(...): the caller that signs with K, the cluster's
               mode and the access entry that binds the caller; 404 when there is no such
               cluster.

    Everything else goes to the access-entry layer (tests/aws/eks_access.py) and moto.
    """

    PREFIX = "/_qvex_sim/"

    def __init__(self, app, account):
        self.app = app
        self.account = account

    def __call__(self, environ, start_response):
        if not environ.get("PATH_INFO", "").startswith(self.PREFIX):
            return self.app(environ, start_response)
        code, body = self.handle(environ)
        data = json.dumps(body).encode()
        start_response("%d %s" % (code, {200: "OK", 400: "Bad Request", 404: "Not Found",
                                         405: "Method Not Allowed"}[code]),
                       [("Content-Type", "application/json"), ("Content-Length", str(len(data)))])
        return [data]

    def handle(self, environ):
        if environ["PATH_INFO"] == self.PREFIX + "access" and environ["REQUEST_METHOD"] == "GET":
            import urllib.parse  # pylint: disable=import-outside-toplevel
            from eks_access import EKSError  # pylint: disable=import-outside-toplevel
            q = {k: v[0] for k, v in urllib.parse.parse_qs(environ.get("QUERY_STRING", "")).items()}
            try:
                return 200, self.app.access_for(q.get("region", "us-east-1"), q.get("cluster", ""),
                                                q.get("access_key", ""))
            except EKSError as e:
                return 404, {"error": e.message}
        if environ["PATH_INFO"] != self.PREFIX + "eks-cluster":
            return 404, {"error": "no such control endpoint: " + environ["PATH_INFO"]}
        if environ["REQUEST_METHOD"] != "POST":
            return 405, {"error": "only POST is allowed"}
        try:
            length = int(environ.get("CONTENT_LENGTH") or 0)
            req = json.loads(environ["wsgi.input"].read(length) or b"null")
            region, name = req["region"], req["name"]
            fields = {k: req[k] for k in CLUSTER_FIELDS if k in req}
        except (ValueError, KeyError, TypeError) as e:
            return 400, {"error": "expected {\"region\", \"name\", fields...}: %s" % e}
        from moto.backends import get_backend
        cluster = get_backend("eks")[self.account][region].clusters.get(name)
        if cluster is None:
            return 404, {"error": "no EKS cluster %r in %s" % (name, region)}
        set_cluster_fields(cluster, fields)
        return 200, {"name": name, "changed": sorted(fields)}


class Seeder:
    def __init__(self, scenario, client, region, account):
        self.s = scenario
        self.client = client
        self.ec2 = client("ec2")
        self.iam = client("iam")
        self.eks = client("eks")
        self.region = region
        self.account = account
        self.ids = {}

    def run(self):
        for step in (self.vpcs, self.internet_gateways, self.subnets, self.nat_gateways,
                     self.route_tables, self.security_groups, self.iam_roles,
                     self.instance_profiles, self.eks_clusters, self.images, self.snapshots,
                     self.s3_buckets):
            step(self.s)
        return self.ids

    def backend(self, service):
        from moto.backends import get_backend
        return get_backend(service)[self.account][self.region]

    def vpcs(self, s):
        for v in s.get("vpcs", []):
            vpc_id = self.ec2.create_vpc(CidrBlock=v["cidr"])["Vpc"]["VpcId"]
            self.ids[v["ref"]] = vpc_id
            if "dhcp" in v:
                configs = [{"Key": k, "Values": vals} for k, vals in v["dhcp"].items()]
                dopt = self.ec2.create_dhcp_options(DhcpConfigurations=configs)["DhcpOptions"]
                self.ec2.associate_dhcp_options(DhcpOptionsId=dopt["DhcpOptionsId"], VpcId=vpc_id)
                self.ids[v["ref"] + ":dhcp"] = dopt["DhcpOptionsId"]

    def internet_gateways(self, s):
        for g in s.get("internet_gateways", []):
            igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
            self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.ids[g["vpc"]])
            self.ids[g["ref"]] = igw

    def subnets(self, s):
        for n in s.get("subnets", []):
            sub = self.ec2.create_subnet(VpcId=self.ids[n["vpc"]], CidrBlock=n["cidr"],
                                         AvailabilityZone=n["az"])["Subnet"]["SubnetId"]
            if n.get("map_public_ip"):
                self.ec2.modify_subnet_attribute(SubnetId=sub, MapPublicIpOnLaunch={"Value": True})
            if n.get("tags"):
                self.ec2.create_tags(Resources=[sub], Tags=[{"Key": k, "Value": v}
                                                            for k, v in n["tags"].items()])
            self.ids[n["ref"]] = sub

    def nat_gateways(self, s):
        for g in s.get("nat_gateways", []):
            alloc = self.ec2.allocate_address(Domain="vpc")["AllocationId"]
            nat = self.ec2.create_nat_gateway(SubnetId=self.ids[g["subnet"]], AllocationId=alloc)
            self.ids[g["ref"]] = nat["NatGateway"]["NatGatewayId"]

    def route_tables(self, s):
        for t in s.get("route_tables", []):
            vpc_id = self.ids[t["vpc"]]
            rt = self.ec2.create_route_table(VpcId=vpc_id)["RouteTable"]["RouteTableId"]
            for r in t.get("routes", []):
                target = ({"GatewayId": self.ids[r["gateway"]]} if "gateway" in r
                          else {"NatGatewayId": self.ids[r["nat"]]})
                self.ec2.create_route(RouteTableId=rt, DestinationCidrBlock=r["cidr"], **target)
            for sub in t.get("subnets", []):
                self.ec2.associate_route_table(RouteTableId=rt, SubnetId=self.ids[sub])
            self.ids[t["ref"]] = rt
            main = self.ec2.describe_route_tables(Filters=[
                {"Name": "vpc-id", "Values": [vpc_id]},
                {"Name": "association.main", "Values": ["true"]}])["RouteTables"]
            if main:
                self.ids[t["vpc"] + ":main"] = main[0]["RouteTableId"]

    def security_groups(self, s):
        for g in s.get("security_groups", []):
            sg = self.ec2.create_security_group(GroupName=g["name"], Description=g["description"],
                                                VpcId=self.ids[g["vpc"]])
            self.ids[g["ref"]] = sg["GroupId"]

    def iam_roles(self, s):
        for r in s.get("iam_roles", []):
            policy = {"Version": "2012-10-17", "Statement": [{
                "Effect": "Allow", "Action": "sts:AssumeRole",
                "Principal": {"Service": r.get("service", "ec2.amazonaws.com")}}]}
            arn = self.iam.create_role(RoleName=r["name"],
                                       AssumeRolePolicyDocument=json.dumps(policy))["Role"]["Arn"]
            self.ids["role:" + r["name"]] = arn

    def instance_profiles(self, s):
        for p in s.get("instance_profiles", []):
            arn = self.iam.create_instance_profile(
                InstanceProfileName=p["name"])["InstanceProfile"]["Arn"]
            if p.get("role"):
                self.iam.add_role_to_instance_profile(InstanceProfileName=p["name"],
                                                      RoleName=p["role"])
            self.ids["instance-profile:" + p["name"]] = arn

    def eks_clusters(self, s):
        for c in s.get("eks_clusters", []):
            vpc_config = {
                "subnetIds": [self.ids[r] for r in c.get("subnets", [])],
                "securityGroupIds": [self.ids[r] for r in c.get("security_groups", [])],
                "endpointPublicAccess": c.get("endpoint_public_access", True),
                "endpointPrivateAccess": c.get("endpoint_private_access", False),
            }
            if "public_access_cidrs" in c:
                vpc_config["publicAccessCidrs"] = c["public_access_cidrs"]
            self.eks.create_cluster(name=c["name"], version=c.get("version", "1.29"),
                                    roleArn=self.ids["role:" + c["role"]],
                                    resourcesVpcConfig=vpc_config)
            # What CreateCluster cannot set: EKS fills these in itself.
            cluster = self.backend("eks").clusters[c["name"]]
            fields = {}
            if "vpc" in c:
                fields["vpc_id"] = self.ids[c["vpc"]]
            if "cluster_security_group" in c:
                fields["cluster_security_group_id"] = self.ids[c["cluster_security_group"]]
            if "authentication_mode" in c:
                fields["authentication_mode"] = c["authentication_mode"]
            if "health_issues" in c:
                fields["health_issues"] = c["health_issues"]
            if "endpoint" in c:
                fields["endpoint"] = c["endpoint"]
            if "ca_file" in c:
                with open(c["ca_file"], "rb") as f:
                    fields["certificate_authority_data"] = base64.b64encode(f.read()).decode()
            set_cluster_fields(cluster, fields)
            for ng in c.get("nodegroups", []):
                extra = {"releaseVersion": ng["release_version"]} if "release_version" in ng else {}
                self.eks.create_nodegroup(clusterName=c["name"], nodegroupName=ng["name"],
                                          nodeRole=self.ids["role:" + ng["role"]],
                                          subnets=[self.ids[r] for r in ng.get("subnets", [])],
                                          **extra)

    def images(self, s):
        ec2 = self.backend("ec2") if s.get("images") else None
        for i in s.get("images", []):
            image_id = self.ec2.register_image(Name=i["name"])["ImageId"]
            ami = ec2.amis[image_id]
            if "creation_date" in i:
                ami.creation_date = datetime.datetime.strptime(
                    i["creation_date"], "%Y-%m-%dT%H:%M:%S.%fZ")
            ami.state = i.get("state", "available")
            self.ids[i["ref"]] = image_id

    def snapshots(self, s):
        ec2 = self.backend("ec2") if s.get("snapshots") else None
        for n in s.get("snapshots", []):
            vol = self.ec2.create_volume(Size=n.get("size", 8),
                                         AvailabilityZone=self.region + "a")["VolumeId"]
            snap = self.ec2.create_snapshot(VolumeId=vol,
                                            Description=n.get("description", ""))["SnapshotId"]
            ec2.snapshots[snap].status = n.get("state", "completed")
            if "id" in n:
                obj = ec2.snapshots.pop(snap)
                obj.id = snap = n["id"]
                ec2.snapshots[snap] = obj
            self.ids[n["ref"]] = snap


    def s3_buckets(self, s):
        for b in s.get("s3_buckets", []):
            where = b.get("region", self.region)
            # us-east-1 is the one region that takes no location constraint.
            extra = ({} if where == "us-east-1"
                     else {"CreateBucketConfiguration": {"LocationConstraint": where}})
            self.client("s3", where).create_bucket(Bucket=b["name"], **extra)


if __name__ == "__main__":
    main()
