# Simulated autoscaler module: the Deployment qkarpenter-crv in namespace crvkarpenter, made in the
# cluster's (fake) Kubernetes API server by provision.py and reported ready with one replica.

locals {
  namespace = "crvkarpenter"
}

resource "terraform_data" "qkarpenter" {
  # A destroy-time provisioner sees only self, so what it acts on travels in the input. Where
  # the script is goes in its environment instead: the path is the working directory's, which
  # differs between operators, and Terraform keeps and compares the input (a second operator's
  # plan would propose to update it), not the environment.
  input = {
    module = "qkarpenter"
    params = {
      eks_cluster_name            = var.eks_cluster_name
      environment                 = var.environment
      qvex_mgmt_server_private_ip = var.qvex_mgmt_server_private_ip
      namespace                   = local.namespace
      version                     = local.module_version
    }
  }
  triggers_replace = [var.eks_cluster_name, var.environment, var.qvex_mgmt_server_private_ip]

  provisioner "local-exec" {
    command = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" create"
    environment = {
      QVEX_SIM_SCRIPT = abspath("${path.module}/provision.py")
      QVEX_SIM_INPUT  = jsonencode(self.input)
    }
  }

  provisioner "local-exec" {
    when    = destroy
    command = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" destroy"
    environment = {
      QVEX_SIM_SCRIPT = abspath("${path.module}/provision.py")
      QVEX_SIM_INPUT  = jsonencode(self.input)
    }
  }
}
