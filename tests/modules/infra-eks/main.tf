# Simulated infra-eks module: a VPC with an internet gateway, one NAT gateway, public and private
# subnets in two zones and an EKS cluster named after the stack, made in moto by provision.py.
# The cluster's endpoint and CA are then pointed at the fake Kubernetes API server, so that the
# kubeconfig qvex-setup writes from the outputs reaches a server that answers.

# Also named in the provisioners' environment (a destroy-time provisioner cannot read locals).
locals {
  outputs_file = "${abspath(path.root)}/.qvex-sim/infra-eks.tfstate"
}

resource "terraform_data" "stack" {
  # A destroy-time provisioner sees only self, so what it acts on travels in the input. Where
  # the script and the outputs file are goes in its environment instead: the paths are the
  # working directory's, which differs between operators, and Terraform keeps and compares the
  # input (a second operator's plan would propose to update it), not the environment.
  input = {
    module = "infra-eks"
    params = {
      stack_name          = var.stack_name
      aws_region          = var.aws_region
      vpc_cidr            = var.vpc_cidr
      eks_cluster_version = var.eks_cluster_version
    }
  }
  triggers_replace = [var.stack_name, var.aws_region, var.vpc_cidr, var.eks_cluster_version]

  provisioner "local-exec" {
    command = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" create"
    environment = {
      QVEX_SIM_SCRIPT  = abspath("${path.module}/provision.py")
      QVEX_SIM_OUTPUTS = abspath("${path.root}/.qvex-sim/infra-eks.tfstate")
      QVEX_SIM_INPUT   = jsonencode(self.input)
    }
  }

  provisioner "local-exec" {
    when    = destroy
    command = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" destroy"
    environment = {
      QVEX_SIM_SCRIPT  = abspath("${path.module}/provision.py")
      QVEX_SIM_OUTPUTS = abspath("${path.root}/.qvex-sim/infra-eks.tfstate")
      QVEX_SIM_INPUT   = jsonencode(self.input)
    }
  }
}

# Read after the stack exists (depends_on defers the read to apply while it is being created).
# Only the working directory whose apply made it has the file; any other (a second operator's)
# reads the empty state beside this file instead, and the values come from the state below.
data "terraform_remote_state" "stack" {
  backend = "local"
  config = {
    path = fileexists(local.outputs_file) ? local.outputs_file : "${path.module}/no-outputs.tfstate"
  }
  depends_on = [terraform_data.stack]
}

# The values kept in Terraform's state, as a real module keeps its resources' attributes: set
# when the stack is made (anew with every new one), never from a later read.
resource "terraform_data" "made" {
  input            = data.terraform_remote_state.stack.outputs
  triggers_replace = terraform_data.stack.id
  lifecycle {
    ignore_changes = [input]
  }
}
