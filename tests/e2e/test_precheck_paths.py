"""precheck through the built binary when a lookup goes wrong, in the standalone flow, and the whole
report of the simulated cluster byte for byte.

The AWS side runs through the forwarding proxy of aws_proxy.py in front of moto, in this process,
which can answer one chosen call with an AWS error in that service's wire shape (at once, or after
the other answers), hold it unanswered, delay every answer at random, or page the route tables.
The Kubernetes side is the fake API server, whose rules make a DaemonSet listing fail.

The lookups run at once, so the order in which calls arrive says nothing; what is asserted is what
the run reports and what it leaves behind."""

import base64
import json
import os
import subprocess
import time
import unittest

# harness first: importing it puts tests/fakes on the import path.
from harness import SimulatedCluster, SimulatedSandbox, interrupt_group

from aws_proxy import DENIED, REQUEST_ID

HERE = os.path.dirname(os.path.abspath(__file__))
INITIALIZING = "Initializing Q-Vex configs, modules, etc...\n"
ASSESSING = "Assessing environment of 'demo' (us-east-1)...\n"
HEAD = INITIALIZING + ASSESSING
def without_release_version(call, body):
    """moto gives every node group a default release version; EKS leaves the field out where it
    has none, as for the simulated cluster's "apps" group."""
    if call.matches("eks", "DescribeNodegroup", "apps"):
        doc = json.loads(body)
        doc["nodegroup"].pop("releaseVersion", None)
        return json.dumps(doc).encode()
    return body


# One simulation and one proxy for the whole module, started by the first test.
SIM = SimulatedCluster("precheck-paths", proxy=True, transform=without_release_version)


def tearDownModule():
    SIM.stop()


class PathsCase(SimulatedSandbox):
    simulation = SIM

    def setUp(self):
        super().setUp()
        self.kubeconfig = self.copy_kubeconfig()
        self.main_tf = os.path.join(self.config_root, "demo", "qvex.state", "main.tf")

    def precheck(self, *extra):
        # With the SSH key a run that gets through writes main.tf, so its absence means something.
        r = self.run_qvex("precheck", "--cluster", "demo", "--region", "us-east-1",
                          "--module-src-dir", "/opt/qvex-modules", "--ssh-key-pair-name",
                          "demo-key", *extra, timeout=60)
        self.assertEqual(r.stderr, b"")
        return r.returncode, r.stdout.decode()

    def fill(self, text, **extra):
        """The text with every {ref} replaced by the simulation's AWS ID."""
        ids = dict(self.sim.ids, **extra)
        for ref, value in sorted(ids.items(), key=lambda kv: -len(kv[0])):
            text = text.replace("{" + ref + "}", value)
        return text

    def golden(self, name):
        with open(os.path.join(HERE, "data", name), encoding="utf-8") as f:
            return f.read()

    def assert_failed_before_report(self, code, out, chain):
        """Status 1, the opening lines, then the Error line that starts with the chain; returns
        the error's text after the chain."""
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith(HEAD), out)
        error = out[len(HEAD):]
        prefix = "Error: failed to run precheck: " + chain
        self.assertTrue(error.startswith(prefix), error)
        self.assertTrue(error.endswith("\n") and not error.endswith("\n\n"), repr(error))
        self.assertFalse(os.path.exists(self.main_tf))
        return error[len(prefix):-1]


# Per step of the precheck: the call that fails (service, operation, a parameter value it must
# carry), the chain printed before the AWS error, and how many failures the error joins.
LOOKUP_FAILURES = [
    ("cluster", ("eks", "DescribeCluster"),
     'failed to describe EKS cluster: failed to describe EKS clusters: '
     'failed to describe EKS cluster "demo": ', 1),
    ("node group names", ("eks", "ListNodegroups"),
     'failed to describe EKS cluster: failed to describe EKS clusters: '
     'failed to list EKS cluster "demo"\'s node groups: ', 1),
    # The first group listed fails; the other is still described (checked below).
    ("one node group", ("eks", "DescribeNodegroup", "apps"),
     "failed to describe EKS cluster: failed to describe EKS clusters: ", 1),
    ("vpc", ("ec2", "DescribeVpcs"),
     "failed to describe EKS network resources: failed to describe EKS network resources: "
     'failed to describe VPCs with ID "{vpc}": ', 1),
    ("dhcp options", ("ec2", "DescribeDhcpOptions"),
     "failed to describe EKS network resources: failed to describe EKS network resources: "
     'failed to describe DHCPs with ID "{vpc:dhcp}": ', 1),
    ("subnets", ("ec2", "DescribeSubnets"),
     "failed to describe EKS network resources: failed to describe EKS network resources: "
     "failed to describe subnets with IDs [{public-a} {public-b} {private-a} {private-b} "
     "{isolated}]: ", 1),
    # Every NAT gateway lookup fails: two routes of private-a and one of private-b name one.
    ("nat gateways", ("ec2", "DescribeNatGateways"),
     "failed to describe EKS network resources: failed to describe EKS network resources: "
     "failed to describe subnets' NAT and Internet gateways: ", 3),
    ("security groups", ("ec2", "DescribeSecurityGroups"),
     "failed to describe EKS network resources: failed to describe EKS network resources: "
     "failed to describe security groups with IDs [{sg-extra} {sg-cluster}]: ", 1),
    ("vpc route tables", ("ec2", "DescribeRouteTables", "vpc-id"),
     "failed to describe route table resources: "
     'failed to describe route tables for VPC IDs [{vpc}] and token "": ', 1),
    ("controller images", ("ec2", "DescribeImages", "nsurge-controller-*"),
     "failed to describe the QVEX images sorted list: failed to describe qvex images: ", 1),
    ("kubernetes snapshot", ("ec2", "DescribeSnapshots", "{snap-k8s}"),
     "failed to describe QVEX snapshots: failed to sorted list qvex images: ", 1),
    ("controller role", ("iam", "GetRole", "demo-qvex-controller"),
     "failed to verify nsurge's IAM resources: failed to fetch nsurge IAM resources: ", 1),
]


# The calls a step makes, each answered before the step's lookup has its answer.
STAGE_CALLS = {
    "kubernetes snapshot": [("ec2", "DescribeSnapshots", "{snap-ubuntu}"),
                            ("ec2", "DescribeSnapshots", "{snap-k8s}")],
    "controller role": [("iam", operation, "demo-qvex-" + role)
                        for operation in ("GetRole", "GetInstanceProfile")
                        for role in ("controller", "worker")],
}


# How long a failure injected "late" is held back: long enough for the other answers of its stage
# (a few milliseconds each from moto) to be in first.
LATE = 0.5


class LookupFailures(PathsCase):
    def test_each_lookup_failure_ends_the_run_before_the_report(self):
        for name, (service, operation, *value), chain, failures in LOOKUP_FAILURES:
            with self.subTest(name):
                value = [self.fill(v) for v in value]
                outputs = []
                # The failure first among the answers of its stage, then last: same text.
                for late in (0.0, LATE):
                    self.proxy.reset()
                    self.proxy.fail(service, operation, *(value or [None]), late=late)
                    code, out = self.precheck()
                    outputs.append(out)
                    rest = self.assert_failed_before_report(code, out, self.fill(chain))
                    # One AWS error per line, each naming the call and carrying AWS's own words.
                    errors = rest.split("\n")
                    self.assertEqual(len(errors), failures, rest)
                    aws_code, message = DENIED[service]
                    for text in errors:
                        self.assertIn(operation, text)
                        self.assertIn("403", text)
                        self.assertIn(REQUEST_ID, text)
                        self.assertIn(aws_code + ": " + message, text)
                    # A denial is final: each failing call was sent once.
                    self.assertEqual(
                        sum(c.matches(service, operation, *value) for c in self.proxy.calls),
                        failures)
                    if name == "cluster":
                        # Nothing else can start without the cluster: the start-up's
                        # DescribeCluster, whose denial precheck reports without asking again,
                        # and STS for the account the run acts in.
                        self.assertEqual(
                            [(c.service, c.operation) for c in self.proxy.calls],
                            [("eks", "DescribeCluster"), ("sts", "GetCallerIdentity")])
                self.assertEqual(outputs[0], outputs[1])

    def test_two_stages_failing_at_once_report_the_earlier_stage_whichever_answers_first(self):
        steps = {name: (call, chain) for name, call, chain, _ in LOOKUP_FAILURES}
        for earlier, later in (("kubernetes snapshot", "controller role"),
                               ("controller images", "kubernetes snapshot"),
                               ("vpc", "controller role")):
            (service, operation, *value), chain = steps[earlier]
            first = (service, operation, *[self.fill(v) for v in value])
            service, operation, *value = steps[later][0]
            second = (service, operation, *[self.fill(v) for v in value])
            later_done = [(s, o, self.fill(v)) for s, o, v in STAGE_CALLS[later]]
            outputs = []
            # The earlier stage's failure answers last (LATE seconds after every call of the later
            # stage), then first: the same step is reported, the one the steps made one after
            # another would have ended at.
            for earlier_late in (True, False):
                with self.subTest(earlier=earlier, later=later, earlier_late=earlier_late):
                    self.proxy.reset()
                    if earlier_late:
                        self.proxy.fail(*second)
                        self.proxy.fail(*first, late=LATE, after=later_done)
                    else:
                        self.proxy.fail(*first)
                        self.proxy.fail(*second, late=LATE, after=[first])
                    code, out = self.precheck()
                    outputs.append(out)
                    rest = self.assert_failed_before_report(code, out, self.fill(chain))
                    self.assertIn(first[1], rest)
                    self.assertNotIn(second[1], rest)
                    # The answers went out in that order (the run may end before the later
                    # stage's held answer, which is then never sent).
                    failed = [c.matches(*first) for c in self.proxy.answered
                              if c.matches(*first) or c.matches(*second)]
                    if earlier_late:
                        self.assertEqual(failed, [False, True], self.proxy.answered)
                    else:
                        self.assertEqual(failed[:1], [True], self.proxy.answered)
            with self.subTest(earlier=earlier, later=later):
                self.assertEqual(outputs[0], outputs[1])

    def test_a_failure_in_a_series_does_not_stop_the_rest_of_the_series(self):
        cases = [
            (("eks", "DescribeNodegroup", "apps"), [("eks", "DescribeNodegroup", "system")]),
            (("iam", "GetRole", "demo-qvex-controller"),
             [("iam", "GetRole", "demo-qvex-worker"),
              ("iam", "GetInstanceProfile", "demo-qvex-controller"),
              ("iam", "GetInstanceProfile", "demo-qvex-worker")]),
        ]
        for failing, later in cases:
            with self.subTest(failing[1]):
                self.proxy.reset()
                self.proxy.fail(*failing)
                code, out = self.precheck()
                self.assertEqual(code, 1, out)
                for want in later:
                    self.assertTrue(any(c.matches(*want) for c in self.proxy.answered),
                                    "%r not answered: %r" % (want, self.proxy.answered))


class RouteTablePages(PathsCase):
    def vpc_pages(self):
        return [c.params.get("NextToken", "") for c in self.proxy.calls
                if c.matches("ec2", "DescribeRouteTables", "vpc-id")]

    def test_every_page_is_read_in_order(self):
        # One route table a page: had any page been dropped, a subnet would be judged on the wrong
        # routes and the report would differ.
        self.proxy.page_route_tables("vpc-id")
        code, out = self.precheck()
        self.assertEqual(code, 0, out)
        self.assertEqual(out, HEAD + self.fill(self.golden("precheck_report.txt")))
        # The VPC has four route tables: the main one and three of the scenario.
        self.assertEqual(self.vpc_pages(), ["", "page-1", "page-2", "page-3"])

    def test_a_failing_later_page_ends_the_run(self):
        self.proxy.page_route_tables("vpc-id", failing_token="page-2")
        code, out = self.precheck()
        rest = self.assert_failed_before_report(
            code, out, self.fill("failed to describe route table resources: failed to describe "
                                 'route tables for VPC IDs [{vpc}] and token "page-2": '))
        self.assertIn("UnauthorizedOperation", rest)
        self.assertEqual(self.vpc_pages(), ["", "page-1", "page-2"])


class UnansweredLookup(PathsCase):
    def test_a_lookup_that_never_answers_ends_at_the_http_timeout(self):
        cases = [
            (("eks", "DescribeCluster"),
             'failed to describe EKS cluster: failed to describe EKS clusters: '
             'failed to describe EKS cluster "demo": '),
            # One of the three concurrent image lookups.
            (("ec2", "DescribeImages", "Corvane-Management-Server-*"),
             "failed to describe the QVEX images sorted list: failed to describe qvex images: "),
        ]
        for call, chain in cases:
            with self.subTest(call[1]):
                self.proxy.reset()
                self.proxy.hold(*call)
                # Long enough for the other steps, which share the simulated AWS with it.
                code, out = self.precheck("--http-timeout", "3s")
                rest = self.assert_failed_before_report(code, out, chain)
                self.assertNotIn("\n", rest)
                self.assertTrue(rest.endswith("context deadline exceeded"), rest)
                self.assertIn(call[1], rest)


    def test_an_interrupt_during_a_lookup_ends_the_run_with_its_chain(self):
        held = ("ec2", "DescribeSnapshots")
        # The steps before the snapshots' must be through when the interrupt comes, or one of
        # them would be the step it ends: count their calls in a whole run first.
        code, out = self.precheck()
        self.assertEqual(code, 0, out)
        os.remove(self.main_tf)
        later = {"DescribeSnapshots", "GetRole", "GetInstanceProfile"}
        before = sum(c.operation not in later for c in self.proxy.calls)
        self.proxy.reset()
        self.proxy.hold(*held)
        p = self.start_qvex("precheck", "--cluster", "demo", "--region", "us-east-1",
                            "--ssh-key-pair-name", "demo-key")

        def answered():
            with self.proxy.lock:
                holding = sum(c.matches(*held) for c in self.proxy.calls)
                return (holding and self.proxy.in_flight == holding and
                        sum(c.operation not in later for c in self.proxy.answered) >= before)
        try:
            # Every earlier answer out, and then a moment for the program to take them in (the
            # proxy cannot see that): the interrupt must find only the held lookups under way.
            settled = 0
            for _ in range(1500):
                settled = settled + 1 if answered() else 0
                if settled > 25 or p.poll() is not None:
                    break
                time.sleep(0.02)
            interrupt_group(p)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
        out = out.decode()
        self.assertEqual(err, b"")
        rest = self.assert_failed_before_report(
            p.returncode, out,
            "failed to describe QVEX snapshots: failed to sorted list qvex images: ")
        self.assertTrue(rest.endswith("context canceled"), rest)


class CNIDiscoveryFailure(PathsCase):
    def test_a_failed_daemonset_listing_after_a_good_probe_fails_the_run(self):
        """The three listings run at once; the error names the first failing one in their fixed
        order (AWS, Corvane, Calico), whichever answered first."""
        aws_cni = "failed to list the AWS CNI's DaemonSets: "
        corvane_cni = "failed to list the Corvane CNI's DaemonSets: "
        forbidden = {"code": 403, "reason": "Forbidden",
                     "message": 'daemonsets.apps is forbidden: User "operator" cannot list '
                                'resource "daemonsets" in API group "apps" at the cluster scope'}
        timed_out = {"code": 500, "reason": "InternalError",
                     "message": "etcdserver: request timed out"}
        cases = [
            # Every listing refused.
            ([(None, forbidden)], aws_cni, forbidden),
            # Only the second listing breaks.
            ([("app.kubernetes.io/name=crv-aws-node", timed_out)], corvane_cni, timed_out),
            # The second and the third break: the second is named.
            ([("k8s-app=calico-node", forbidden),
              ("app.kubernetes.io/name=crv-aws-node", timed_out)], corvane_cni, timed_out),
        ]
        for rules, listing, respond in cases:
            with self.subTest(listing, rules=len(rules)):
                self.addCleanup(self.fake_api, "DELETE", "/_fake/rules")
                for selector, answer in rules:
                    rule = {"method": "GET", "path": "/apis/apps/v1/daemonsets", "times": -1,
                            "respond": answer}
                    if selector:
                        rule["labelSelector"] = selector
                    self.fake_api("POST", "/_fake/rules", rule)
                try:
                    code, out = self.precheck()
                finally:
                    self.fake_api("DELETE", "/_fake/rules")
                rest = self.assert_failed_before_report(
                    code, out, "failed to identify the CNI(s): failed to identify CNI(s): "
                               "failed to fetch CNI's details: " + listing)
                self.assertIn(respond["message"], rest)
                self.assertNotIn("\n", rest)


class RandomDelays(PathsCase):
    """Every AWS answer delayed at random, so the answers arrive in another order each run: the
    output must not change."""

    def test_the_same_output_whatever_order_the_answers_arrive_in(self):
        cases = [
            ("whole report", None, 0),
            # Three NAT gateway lookups fail: their errors are joined in subnet and route order.
            ("joined failures", ("ec2", "DescribeNatGateways"), 1),
        ]
        for name, failing, code_wanted in cases:
            with self.subTest(name):
                outputs = []
                for _ in range(2):
                    self.proxy.reset()
                    self.proxy.jitter = 0.08
                    if failing:
                        self.proxy.fail(*failing)
                    try:
                        code, out = self.precheck()
                    finally:
                        self.proxy.jitter = 0.0
                    self.assertEqual(code, code_wanted, out)
                    outputs.append(out)
                self.assertEqual(outputs[0], outputs[1])
                if not failing:
                    self.assertEqual(outputs[0], HEAD + self.fill(self.golden("precheck_report.txt")))


class StandaloneFlow(PathsCase):
    def setUp(self):
        super().setUp()
        self.applied("qvex.state",
                     {"is_standalone_flow": {"sensitive": False, "type": "bool", "value": True}})
        self.infra = os.path.join(self.config_root, "demo", "infra-k8s.state")

    def applied(self, module, outputs):
        d = os.path.join(self.config_root, "demo", module)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "fake-tf-state.json"), "w", encoding="utf-8") as f:
            json.dump(outputs, f)

    def split_log(self, out):
        """The printed text, and the log entries (JSON lines, which take a different path to the
        terminal than the printed text, so their place among its lines is not fixed)."""
        lines = out.splitlines(keepends=True)
        entries = [json.loads(l) for l in lines if l.startswith("{")]
        return "".join(l for l in lines if not l.startswith("{")), entries

    def assert_flow_detected(self, entries):
        self.assertEqual([(e["level"], e["message"], e["standalone-flow"]) for e in entries],
                         [("info", "Flow determined", True)])

    def test_empty_infra_outputs_stop_the_run_before_anything_is_assessed(self):
        with open(self.kubeconfig, "rb") as f:
            kubeconfig = f.read()
        code, out = self.precheck()
        self.assertEqual(code, 1, out)
        text, entries = self.split_log(out)
        self.assert_flow_detected(entries)
        self.assertEqual(
            text,
            "Initializing Q-Vex configs, modules, etc...\n"
            "Updating EKS token...\n"
            "Reading infra-eks module's outputs...\n"
            "Error: failed to run precheck: failed to update EKS token in kube config: failed to "
            "update kubeconfig file. Terraform outputs are empty at %s\n\n" % self.infra)
        # Only the start-up's DescribeCluster, which names the account the run acts in.
        self.assertEqual([(c.service, c.operation) for c in self.proxy.calls],
                         [("eks", "DescribeCluster")])
        self.assertFalse(os.path.exists(self.main_tf))
        with open(self.kubeconfig, "rb") as f:
            self.assertEqual(f.read(), kubeconfig)

    def test_fresh_token_then_the_assessment_and_a_standalone_module_file(self):
        arn = "arn:aws:eks:us-east-1:123456789012:cluster/demo"
        with open(self.sim.ca_file, "rb") as f:
            ca = base64.b64encode(f.read()).decode()
        values = {"eks_cluster_name": "demo", "eks_cluster_arn": arn,
                  "eks_cluster_endpoint": self.sim.kube_server,
                  "eks_cluster_certificate_authority_data": ca}
        self.applied("infra-k8s.state", {k: {"sensitive": False, "type": "string", "value": v}
                                         for k, v in values.items()})
        code, out = self.precheck()
        self.assertEqual(code, 0, out)
        text, entries = self.split_log(out)
        self.assert_flow_detected(entries)
        self.assertEqual(text, INITIALIZING + "Updating EKS token...\n"
                         "Reading infra-eks module's outputs...\n" + ASSESSING
                         + self.fill(self.golden("precheck_report.txt")))
        # The refresh wrote the stack's entry with an EKS token and made it current.
        r = subprocess.run(["kubectl", "config", "view", "--raw", "-o", "json",
                            "--kubeconfig", self.kubeconfig], capture_output=True, check=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        view = json.loads(r.stdout)
        self.assertEqual(view["current-context"], arn)
        users = {u["name"]: u["user"] for u in view["users"]}
        self.assertTrue(users[arn]["token"].startswith("k8s-aws-v1."))

        version = self.run_qvex("version").stdout.decode().split("\n")[0].removeprefix("Version: ")
        main_tf = self.fill(self.golden("precheck_main.tf"), **{
            "source": "/opt/qvex-modules/qvex-%s.tar.gz" % version,
            "secgroups": '"%s", "%s"' % (self.sim.ids["sg-cluster"], self.sim.ids["sg-extra"])})
        self.assertIn("is_standalone_flow = false\n", main_tf)
        with open(self.main_tf, encoding="utf-8") as f:
            self.assertEqual(f.read(), main_tf.replace("is_standalone_flow = false\n",
                                                       "is_standalone_flow = true\n"))


class WholeReport(PathsCase):
    def test_report_of_the_simulated_cluster(self):
        code, out = self.precheck()
        self.assertEqual(code, 0, out)
        self.assertEqual(out, HEAD + self.fill(self.golden("precheck_report.txt")))


if __name__ == "__main__":
    unittest.main()
