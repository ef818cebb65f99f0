"""Creates and deletes the qKarpenter Deployment of the simulated autoscaler module.

The Deployment is created through the Kubernetes API, as a chart install would; its status (one
replica, ready and available) is then set through the fake API server's control endpoint, doing
the deployment controller's part, which the fake does not run.
"""

import os
import sys

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)),
                os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
import qvex_sim  # noqa: E402

MODULE = "qkarpenter"
NAME = "qkarpenter-crv"


def path(p, name=None):
    base = "/apis/apps/v1/namespaces/%s/deployments" % p["namespace"]
    return base + "/" + name if name else base


def deployment(p):
    labels = {"app.kubernetes.io/name": NAME, "app.kubernetes.io/version": p["version"]}
    return {
        "apiVersion": "apps/v1", "kind": "Deployment",
        "metadata": {"name": NAME, "namespace": p["namespace"], "labels": labels},
        "spec": {
            "replicas": 1,
            "selector": {"matchLabels": {"app.kubernetes.io/name": NAME}},
            "template": {"metadata": {"labels": labels}, "spec": {"containers": [{
                "name": "controller",
                "image": "corvane/qkarpenter:" + p["version"],
                "env": [{"name": "CLUSTER_NAME", "value": p["eks_cluster_name"]},
                        {"name": "QVEX_ENVIRONMENT", "value": p["environment"]},
                        {"name": "QVEX_MGMT_SERVER", "value": p["qvex_mgmt_server_private_ip"]}],
            }]}},
        },
    }


def create(p, _inp):
    kube = qvex_sim.Kube(p["eks_cluster_name"])
    body = deployment(p)
    code, obj = kube.request("POST", path(p), body)
    if code == 409:
        # Left over from an install that failed later on: take it over, as an upgrade would.
        code, old = kube.request("GET", path(p, NAME))
        if code == 200:
            body["metadata"]["resourceVersion"] = old["metadata"]["resourceVersion"]
            code, obj = kube.request("PUT", path(p, NAME), body)
    if code not in (200, 201):
        raise qvex_sim.SimError("cannot create deployment %s/%s: %d %s"
                                % (p["namespace"], NAME, code, obj.get("message", obj)))
    obj["status"] = {"observedGeneration": obj["metadata"].get("generation", 1), "replicas": 1,
                     "updatedReplicas": 1, "readyReplicas": 1, "availableReplicas": 1}
    code, answer = kube.request("POST", "/_fake/objects", [obj], auth=False)
    if code != 200:
        raise qvex_sim.SimError("cannot mark deployment %s/%s ready (is this the project's fake "
                                "API server?): %d %s" % (p["namespace"], NAME, code, answer))
    qvex_sim.log(MODULE, "deployment %s/%s is ready (1/1)" % (p["namespace"], NAME))


def destroy(p, _inp):
    kube = qvex_sim.Kube(p["eks_cluster_name"])
    code, obj = kube.request("DELETE", path(p, NAME))
    if code == 200:
        qvex_sim.log(MODULE, "deleted deployment %s/%s" % (p["namespace"], NAME))
    elif code != 404:
        raise qvex_sim.SimError("cannot delete deployment %s/%s: %d %s"
                                % (p["namespace"], NAME, code, obj.get("message", obj)))


if __name__ == "__main__":
    qvex_sim.main(MODULE, {"create": create, "destroy": destroy})
