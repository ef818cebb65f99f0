"""The simulated account's objects as the lifecycle tests look at them and set them up: the
N-Surge IAM objects of a cluster and the instances of the simulated product module, read and
changed in moto directly (boto3), not through qvex-setup."""

import json

import boto3

KINDS = ("controller", "worker")
ACCOUNT = "123456789012"


def iam_client(sim):
    return boto3.client("iam", endpoint_url=sim.aws_endpoint, region_name=sim.region,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def iam_objects(sim, cluster="demo"):
    """The N-Surge roles and instance profiles moto holds for the cluster, as "role/<kind>" and
    "profile/<kind>"."""
    iam = iam_client(sim)
    roles = {r["RoleName"] for r in iam.list_roles()["Roles"]}
    profiles = {p["InstanceProfileName"] for p in iam.list_instance_profiles()["InstanceProfiles"]}
    out = set()
    for kind in KINDS:
        name = f"{cluster}-qvex-{kind}"
        if name in roles:
            out.add("role/" + kind)
        if name in profiles:
            out.add("profile/" + kind)
    return out


def remove_iam_objects(sim, cluster="demo"):
    """Deletes the cluster's N-Surge roles and instance profiles; returns a function that puts
    them back as they were."""
    iam = iam_client(sim)
    saved = []
    for kind in KINDS:
        name = f"{cluster}-qvex-{kind}"
        try:
            profile = iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
        except iam.exceptions.NoSuchEntityException:
            profile = None
        try:
            role = iam.get_role(RoleName=name)["Role"]
        except iam.exceptions.NoSuchEntityException:
            role = None
        if profile:
            for r in profile["Roles"]:
                iam.remove_role_from_instance_profile(InstanceProfileName=name,
                                                      RoleName=r["RoleName"])
            iam.delete_instance_profile(InstanceProfileName=name)
        if role:
            iam.delete_role(RoleName=name)
        saved.append((name, role, profile))

    def restore():
        remove_iam_objects(sim, cluster)  # whatever the test made in their place
        for name, role, profile in saved:
            if role:
                doc = role["AssumeRolePolicyDocument"]
                iam.create_role(RoleName=name, Path=role.get("Path", "/"),
                                AssumeRolePolicyDocument=doc if isinstance(doc, str)
                                else json.dumps(doc))
            if profile:
                iam.create_instance_profile(InstanceProfileName=name,
                                            Path=profile.get("Path", "/"))
                if role:
                    iam.add_role_to_instance_profile(InstanceProfileName=name, RoleName=name)
    return restore


def ec2_client(sim):
    return boto3.client("ec2", endpoint_url=sim.aws_endpoint, region_name=sim.region,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def live_product_instances(sim):
    """The instances of the simulated product module that are not terminated (moto keeps the
    terminated ones listed)."""
    pages = ec2_client(sim).describe_instances(
        Filters=[{"Name": "tag:qvex-sim:module", "Values": ["qvex"]}])["Reservations"]
    return [i["InstanceId"] for r in pages for i in r["Instances"]
            if i["State"]["Name"] != "terminated"]


def s3_client(sim):
    return boto3.client("s3", endpoint_url=sim.aws_endpoint, region_name=sim.region,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def bucket_keys(sim, bucket):
    """Every key of a bucket in the simulation, sorted."""
    pages = s3_client(sim).get_paginator("list_objects_v2").paginate(Bucket=bucket)
    return sorted(o["Key"] for page in pages for o in page.get("Contents", []))


def is_tombstone(s3, bucket, key):
    """Whether the object at key is what a completed destroy leaves in place of an installation's
    record."""
    if not key.endswith("/installation.json"):
        return False
    body = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
    try:
        return "destroyedInstallation" in json.loads(body)
    except ValueError:
        return False


def live_bucket_keys(s3, bucket):
    """The keys of a bucket, sorted, without the tombstones of destroyed installations."""
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
    keys = sorted(o["Key"] for page in pages for o in page.get("Contents", []))
    return [k for k in keys if not is_tombstone(s3, bucket, k)]


def terminate_product_instances(sim):
    """Terminates the simulated product module's live instances (which it made with termination
    protection on): a test's cleanup after an install that its own destroy did not remove."""
    ids = live_product_instances(sim)
    ec2 = ec2_client(sim)
    for i in ids:
        ec2.modify_instance_attribute(InstanceId=i, DisableApiTermination={"Value": False})
    if ids:
        ec2.terminate_instances(InstanceIds=ids)


def remove_access_entries(sim, restore_mode, cluster="demo"):
    """Deletes every access entry of the cluster (the access-entry API answers only where the mode
    allows entries), then sets its authentication mode to restore_mode."""
    sim.set_auth_mode("API", cluster=cluster)
    eks = eks_client(sim)
    for arn in eks.list_access_entries(clusterName=cluster)["accessEntries"]:
        eks.delete_access_entry(clusterName=cluster, principalArn=arn)
    sim.set_auth_mode(restore_mode, cluster=cluster)


def eks_client(sim):
    return boto3.client("eks", endpoint_url=sim.aws_endpoint, region_name=sim.region,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def access_entries(sim, cluster="demo"):
    """The principal ARNs of the cluster's access entries, every page; none on a cluster whose
    mode has no access entries (CONFIG_MAP refuses the call)."""
    eks = eks_client(sim)
    out, token = [], None
    try:
        while True:
            page = eks.list_access_entries(clusterName=cluster, **(
                {"nextToken": token} if token else {}))
            out += page["accessEntries"]
            token = page.get("nextToken")
            if not token:
                return out
    except eks.exceptions.InvalidRequestException:
        return []


def stack_vpcs(sim, stack):
    """The VPCs the simulated infra-eks module made for a standalone stack."""
    vpcs = ec2_client(sim).describe_vpcs(
        Filters=[{"Name": "tag:qvex-sim:stack", "Values": [stack]}])["Vpcs"]
    return sorted(v["VpcId"] for v in vpcs)
