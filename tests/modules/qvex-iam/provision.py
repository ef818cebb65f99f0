"""Creates and deletes the N-Surge IAM roles and instance profiles of the simulated IAM module.

Roles and instance profiles that already exist are adopted rather than refused: apply-iam installs
whenever its lookup finds the set incomplete, and a half-made set must end up complete.
"""

import json
import os
import sys

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)),
                os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
import qvex_sim  # noqa: E402

MODULE = "qvex-iam"
TRUST = json.dumps({"Version": "2012-10-17", "Statement": [{
    "Effect": "Allow", "Action": "sts:AssumeRole",
    "Principal": {"Service": "ec2.amazonaws.com"}}]})


def names(params):
    return ["%s-qvex-%s" % (params["eks_cluster"], kind) for kind in ("controller", "worker")]


def create(params, _inp):
    iam = qvex_sim.aws("iam", params["aws_region"])
    for name in names(params):
        try:
            iam.create_role(RoleName=name, AssumeRolePolicyDocument=TRUST,
                            Tags=[{"Key": "qvex-sim:module", "Value": MODULE}])
            qvex_sim.log(MODULE, "created role " + name)
        except iam.exceptions.EntityAlreadyExistsException:
            qvex_sim.log(MODULE, "role %s exists already" % name)
        try:
            iam.create_instance_profile(InstanceProfileName=name)
            qvex_sim.log(MODULE, "created instance profile " + name)
        except iam.exceptions.EntityAlreadyExistsException:
            qvex_sim.log(MODULE, "instance profile %s exists already" % name)
        profile = iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
        if name not in [r["RoleName"] for r in profile["Roles"]]:
            iam.add_role_to_instance_profile(InstanceProfileName=name, RoleName=name)


def destroy(params, _inp):
    iam = qvex_sim.aws("iam", params["aws_region"])
    for name in names(params):
        try:
            profile = iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
            for role in profile["Roles"]:
                iam.remove_role_from_instance_profile(InstanceProfileName=name,
                                                      RoleName=role["RoleName"])
            iam.delete_instance_profile(InstanceProfileName=name)
            qvex_sim.log(MODULE, "deleted instance profile " + name)
        except iam.exceptions.NoSuchEntityException:
            pass
        try:
            iam.delete_role(RoleName=name)
            qvex_sim.log(MODULE, "deleted role " + name)
        except iam.exceptions.NoSuchEntityException:
            pass


if __name__ == "__main__":
    qvex_sim.main(MODULE, {"create": create, "destroy": destroy})
