"""Launches and terminates the EC2 instance that stands for the Q-Vex management server.

The public address is not the instance's: it is a loopback address of the test machine where a
test's sshd answers (QVEX_SIM_MGMT_PUBLIC_IP, default 127.0.0.77), since qvex-setup's post-install
checks dial it on port 22.
"""

import os
import secrets
import sys

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)),
                os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
import qvex_sim  # noqa: E402

MODULE = "qvex"
CLUSTER_TAG = "qvex-sim:cluster"
DEFAULT_PUBLIC_IP = "127.0.0.77"
ADMIN_USER = "admin"


def create(p, _inp):
    if not p["ami_id"]:
        raise qvex_sim.SimError("region_ami_map has no AMI for region %s" % p["aws_region"])
    ec2 = qvex_sim.aws("ec2", p["aws_region"])
    tags = qvex_sim.sim_tags(MODULE, CLUSTER_TAG, p["eks_cluster_name"]) + [
        {"Key": "Name", "Value": "qvex-mgmt-server-" + p["eks_cluster_name"]},
        {"Key": "qvex:environment", "Value": p["environment"]},
        {"Key": "qvex:standalone", "Value": str(p["is_standalone_flow"]).lower()},
    ]
    args = {"ImageId": p["ami_id"], "InstanceType": "m5.xlarge", "MinCount": 1, "MaxCount": 1,
            "DisableApiTermination": p["termination_protection"],
            "TagSpecifications": [{"ResourceType": "instance", "Tags": tags}]}
    # Empty values are left to EC2's defaults, as the real module's optional arguments are.
    if p["subnet_id"]:
        args["SubnetId"] = p["subnet_id"]
    if p["shared_security_group_ids"]:
        args["SecurityGroupIds"] = p["shared_security_group_ids"]
    if p["key_name"]:
        args["KeyName"] = p["key_name"]
    try:
        instance = ec2.run_instances(**args)["Instances"][0]
    except Exception as e:
        raise qvex_sim.SimError("cannot launch the management server: %s" % e) from None
    if p["termination_protection"]:
        # moto drops DisableApiTermination from RunInstances; set it the way it does keep.
        ec2.modify_instance_attribute(InstanceId=instance["InstanceId"],
                                      DisableApiTermination={"Value": True})
    qvex_sim.log(MODULE, "launched management server %s (%s)"
                 % (instance["InstanceId"], instance["PrivateIpAddress"]))
    qvex_sim.write_outputs({
        "qvex_mgmt_server_instance_id": instance["InstanceId"],
        "qvex_mgmt_server_private_ip": instance["PrivateIpAddress"],
        "qvex_mgmt_server_public_ip": os.environ.get("QVEX_SIM_MGMT_PUBLIC_IP") or DEFAULT_PUBLIC_IP,
        "qvex_console_admin_username": ADMIN_USER,
        "qvex_console_admin_password": "Qv-" + secrets.token_urlsafe(12),
    })


def destroy(p, _inp):
    ec2 = qvex_sim.aws("ec2", p["aws_region"])
    filters = qvex_sim.tag_filters(MODULE, CLUSTER_TAG, p["eks_cluster_name"]) + [
        {"Name": "instance-state-name", "Values": ["pending", "running", "stopping", "stopped"]}]
    ids = [i["InstanceId"] for r in ec2.describe_instances(Filters=filters)["Reservations"]
           for i in r["Instances"]]
    for instance_id in ids:
        # The module set the protection itself, so it lifts it before terminating.
        ec2.modify_instance_attribute(InstanceId=instance_id,
                                      DisableApiTermination={"Value": False})
    if ids:
        ec2.terminate_instances(InstanceIds=ids)
        qvex_sim.log(MODULE, "terminated management server " + ", ".join(ids))
    qvex_sim.remove_outputs()


if __name__ == "__main__":
    qvex_sim.main(MODULE, {"create": create, "destroy": destroy})
