"""Creates and deletes the network and EKS cluster of the simulated infra-eks module.

Everything is tagged qvex-sim:module=infra-eks and qvex-sim:stack=<stack_name>, by which destroy
finds it again. When QVEX_SIM_KUBE_SERVER is set, the new cluster's endpoint becomes that server
and its CA the PEM file QVEX_SIM_KUBE_CA, through moto_env.py's control endpoint: moto makes up
both itself, and nothing would answer at the endpoint it invents. QVEX_SIM_EKS_AUTH_MODE, when
set, is the new cluster's authentication mode, as a module that sets
access_config.authentication_mode makes it; without it the cluster has none (CONFIG_MAP).
"""

import base64
import ipaddress
import json
import os
import sys

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)),
                os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
import qvex_sim  # noqa: E402

MODULE = "infra-eks"
STACK_TAG = "qvex-sim:stack"
EKS_TRUST = json.dumps({"Version": "2012-10-17", "Statement": [{
    "Effect": "Allow", "Action": "sts:AssumeRole",
    "Principal": {"Service": "eks.amazonaws.com"}}]})


def role_name(p):
    return p["stack_name"] + "-eks-cluster-role"


def subnet_cidrs(vpc_cidr):
    """Four equal quarters of the VPC: public a, public b, private a, private b."""
    try:
        net = ipaddress.ip_network(vpc_cidr)
    except ValueError as e:
        raise qvex_sim.SimError("vpc_cidr: %s" % e) from None
    if net.version != 4 or net.prefixlen > 26:
        raise qvex_sim.SimError("vpc_cidr %s: an IPv4 block of /26 or larger is needed" % vpc_cidr)
    return [str(s) for s in net.subnets(prefixlen_diff=2)]


def create(p, _inp):
    stack, region = p["stack_name"], p["aws_region"]
    cidrs = subnet_cidrs(p["vpc_cidr"])
    ec2, eks, iam = (qvex_sim.aws(s, region) for s in ("ec2", "eks", "iam"))

    def tags(resource_type, name):
        return [{"ResourceType": resource_type, "Tags": qvex_sim.sim_tags(MODULE, STACK_TAG, stack)
                 + [{"Key": "Name", "Value": name}]}]

    vpc = ec2.create_vpc(CidrBlock=p["vpc_cidr"],
                         TagSpecifications=tags("vpc", stack + "-vpc"))["Vpc"]["VpcId"]
    igw = ec2.create_internet_gateway(TagSpecifications=tags(
        "internet-gateway", stack + "-igw"))["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    # A real VPC comes with a DHCP options set of its own; moto's new VPC points at "default",
    # which it cannot describe.
    dopt = ec2.create_dhcp_options(
        DhcpConfigurations=[
            {"Key": "domain-name", "Values": ["%s.compute.internal" % region]},
            {"Key": "domain-name-servers", "Values": ["AmazonProvidedDNS"]}],
        TagSpecifications=tags("dhcp-options", stack + "-dopt"))["DhcpOptions"]["DhcpOptionsId"]
    ec2.associate_dhcp_options(DhcpOptionsId=dopt, VpcId=vpc)

    zones = [z["ZoneName"] for z in ec2.describe_availability_zones()["AvailabilityZones"]
             if z.get("State", "available") == "available"][:2]
    if len(zones) < 2:
        raise qvex_sim.SimError("region %s offers fewer than two availability zones" % region)
    public, private = [], []
    for i, (kind, group) in enumerate((("public", public), ("public", public),
                                       ("private", private), ("private", private))):
        zone = zones[i % 2]
        sub = ec2.create_subnet(VpcId=vpc, CidrBlock=cidrs[i], AvailabilityZone=zone,
                                TagSpecifications=tags("subnet", "%s-%s-%s" % (stack, kind, zone))
                                )["Subnet"]["SubnetId"]
        if kind == "public":
            ec2.modify_subnet_attribute(SubnetId=sub, MapPublicIpOnLaunch={"Value": True})
        group.append(sub)

    eip = ec2.allocate_address(Domain="vpc", TagSpecifications=tags(
        "elastic-ip", stack + "-nat"))["AllocationId"]
    nat = ec2.create_nat_gateway(SubnetId=public[0], AllocationId=eip, TagSpecifications=tags(
        "natgateway", stack + "-nat"))["NatGateway"]["NatGatewayId"]
    for kind, subnets, target in (("public", public, {"GatewayId": igw}),
                                  ("private", private, {"NatGatewayId": nat})):
        rt = ec2.create_route_table(VpcId=vpc, TagSpecifications=tags(
            "route-table", "%s-%s" % (stack, kind)))["RouteTable"]["RouteTableId"]
        ec2.create_route(RouteTableId=rt, DestinationCidrBlock="0.0.0.0/0", **target)
        for sub in subnets:
            ec2.associate_route_table(RouteTableId=rt, SubnetId=sub)

    sg = ec2.create_security_group(
        GroupName=stack + "-eks-cluster-sg", Description="EKS cluster security group of " + stack,
        VpcId=vpc, TagSpecifications=tags("security-group", stack + "-eks-cluster-sg"))["GroupId"]
    try:
        role_arn = iam.create_role(RoleName=role_name(p), AssumeRolePolicyDocument=EKS_TRUST,
                                   Tags=qvex_sim.sim_tags(MODULE, STACK_TAG, stack))["Role"]["Arn"]
    except iam.exceptions.EntityAlreadyExistsException:
        role_arn = iam.get_role(RoleName=role_name(p))["Role"]["Arn"]
    try:
        eks.create_cluster(name=stack, version=p["eks_cluster_version"], roleArn=role_arn,
                           resourcesVpcConfig={"subnetIds": private + public,
                                               "endpointPublicAccess": True,
                                               "endpointPrivateAccess": True},
                           tags={"qvex-sim:module": MODULE, STACK_TAG: stack})
    except eks.exceptions.ResourceInUseException:
        raise qvex_sim.SimError("an EKS cluster named %s exists already" % stack) from None

    fields = {"region": region, "name": stack, "vpc_id": vpc, "cluster_security_group_id": sg}
    if os.environ.get("QVEX_SIM_EKS_AUTH_MODE"):
        fields["authentication_mode"] = os.environ["QVEX_SIM_EKS_AUTH_MODE"]
    server = os.environ.get("QVEX_SIM_KUBE_SERVER", "")
    if server:
        fields["endpoint"] = server
        ca_file = os.environ.get("QVEX_SIM_KUBE_CA", "")
        if ca_file:
            with open(ca_file, "rb") as f:
                fields["certificate_authority_data"] = base64.b64encode(f.read()).decode()
    else:
        qvex_sim.log(MODULE, "QVEX_SIM_KUBE_SERVER is not set: the cluster keeps moto's endpoint")
    qvex_sim.sim_control("eks-cluster", fields)

    c = eks.describe_cluster(name=stack)["cluster"]
    qvex_sim.log(MODULE, "created VPC %s, subnets %s and EKS cluster %s at %s"
                 % (vpc, ", ".join(public + private), stack, c["endpoint"]))
    qvex_sim.write_outputs({
        "vpc_id": vpc,
        "vpc_azs": zones,
        "public_subnets": public,
        "private_subnets": private,
        "nat_gateways": [nat],
        "internet_gateway": igw,
        "eks_cluster_name": c["name"],
        "eks_cluster_arn": c["arn"],
        "eks_cluster_endpoint": c["endpoint"],
        "eks_cluster_version": c["version"],
        "eks_cluster_status": c["status"],
        "eks_cluster_security_group_id": sg,
        "eks_cluster_certificate_authority_data": c["certificateAuthority"]["data"],
    })


def destroy(p, _inp):
    stack, region = p["stack_name"], p["aws_region"]
    ec2, eks, iam = (qvex_sim.aws(s, region) for s in ("ec2", "eks", "iam"))
    mine = qvex_sim.tag_filters(MODULE, STACK_TAG, stack)
    try:
        eks.delete_cluster(name=stack)
        qvex_sim.log(MODULE, "deleted EKS cluster " + stack)
    except eks.exceptions.ResourceNotFoundException:
        pass
    for nat in ec2.describe_nat_gateways(Filters=mine)["NatGateways"]:
        if nat["State"] not in ("deleting", "deleted"):
            ec2.delete_nat_gateway(NatGatewayId=nat["NatGatewayId"])
    for address in ec2.describe_addresses(Filters=mine)["Addresses"]:
        ec2.release_address(AllocationId=address["AllocationId"])
    for vpc in ec2.describe_vpcs(Filters=mine)["Vpcs"]:
        vpc_id = vpc["VpcId"]
        in_vpc = [{"Name": "vpc-id", "Values": [vpc_id]}]
        for rt in ec2.describe_route_tables(Filters=in_vpc)["RouteTables"]:
            if any(a.get("Main") for a in rt["Associations"]):
                continue
            for a in rt["Associations"]:
                ec2.disassociate_route_table(AssociationId=a["RouteTableAssociationId"])
            ec2.delete_route_table(RouteTableId=rt["RouteTableId"])
        for sub in ec2.describe_subnets(Filters=in_vpc)["Subnets"]:
            ec2.delete_subnet(SubnetId=sub["SubnetId"])
        for sg in ec2.describe_security_groups(Filters=in_vpc)["SecurityGroups"]:
            if sg["GroupName"] != "default":
                ec2.delete_security_group(GroupId=sg["GroupId"])
        for igw in ec2.describe_internet_gateways(Filters=[
                {"Name": "attachment.vpc-id", "Values": [vpc_id]}])["InternetGateways"]:
            ec2.detach_internet_gateway(InternetGatewayId=igw["InternetGatewayId"], VpcId=vpc_id)
            ec2.delete_internet_gateway(InternetGatewayId=igw["InternetGatewayId"])
        ec2.delete_vpc(VpcId=vpc_id)
        qvex_sim.log(MODULE, "deleted VPC %s and everything in it" % vpc_id)
    for dopt in ec2.describe_dhcp_options(Filters=mine)["DhcpOptions"]:
        ec2.delete_dhcp_options(DhcpOptionsId=dopt["DhcpOptionsId"])
    try:
        iam.delete_role(RoleName=role_name(p))
    except iam.exceptions.NoSuchEntityException:
        pass
    qvex_sim.remove_outputs()


if __name__ == "__main__":
    qvex_sim.main(MODULE, {"create": create, "destroy": destroy})
