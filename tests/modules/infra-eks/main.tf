# Simulated infra-eks module: a VPC with an internet gateway, one NAT gateway, public and private
# subnets in two zones and an EKS cluster named after the stack, made in moto by provision.py.
# The cluster's endpoint and CA are then pointed at the fake Kubernetes API server, so that the
# kubeconfig qvex-setup writes from the outputs reaches a server that answers.

locals {
  outputs_file = "${abspath(path.root)}/.qvex-sim/infra-eks.tfstate"
}

resource "terraform_data" "stack" {
  # A destroy-time provisioner sees only self, so everything it needs travels in the input.
  input = {
    module       = "infra-eks"
    script       = abspath("${path.module}/provision.py")
    outputs_file = local.outputs_file
    params = {
      stack_name          = var.stack_name
      aws_region          = var.aws_region
      vpc_cidr            = var.vpc_cidr
      eks_cluster_version = var.eks_cluster_version
    }
  }
  triggers_replace = [var.stack_name, var.aws_region, var.vpc_cidr, var.eks_cluster_version]

  provisioner "local-exec" {
    command     = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" create"
    environment = { QVEX_SIM_SCRIPT = self.input.script, QVEX_SIM_INPUT = jsonencode(self.input) }
  }

  provisioner "local-exec" {
    when        = destroy
    command     = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" destroy"
    environment = { QVEX_SIM_SCRIPT = self.input.script, QVEX_SIM_INPUT = jsonencode(self.input) }
  }
}

# Read after the stack exists (depends_on defers the read to apply while it is being created).
data "terraform_remote_state" "stack" {
  backend    = "local"
  config     = { path = local.outputs_file }
  depends_on = [terraform_data.stack]
}
