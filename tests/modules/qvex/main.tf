# Simulated product module: one EC2 instance in moto stands for the Q-Vex management server.
# provision.py launches and terminates it; what only the launch decides (instance ID, private IP,
# console password) comes back through the outputs file, read below once the provisioner is done.

# Also named in the provisioners' environment (a destroy-time provisioner cannot read locals).
locals {
  outputs_file = "${abspath(path.root)}/.qvex-sim/qvex.tfstate"
}

resource "terraform_data" "mgmt_server" {
  # A destroy-time provisioner sees only self, so what it acts on travels in the input. Where
  # the script and the outputs file are goes in its environment instead: the paths are the
  # working directory's, which differs between operators, and Terraform keeps and compares the
  # input (a second operator's plan would propose to update it), not the environment.
  input = {
    module = "qvex"
    params = {
      eks_cluster_name             = var.eks_cluster_name
      aws_region                   = var.aws_region
      vpc_id                       = var.vpc_id
      subnet_id                    = var.subnet_id
      shared_security_group_ids    = var.shared_security_group_ids
      key_name                     = var.key_name
      termination_protection       = var.termination_protection
      ami_id                       = lookup(var.region_ami_map, var.aws_region, "")
      controller_subnet_id         = var.controller_subnet_id
      controller_role_arn          = var.controller_role_arn
      worker_subnet_id             = var.worker_subnet_id
      worker_role_arn              = var.worker_role_arn
      nsurge_enable_hyperthreading = var.nsurge_enable_hyperthreading
      nsurge_enable_balloon        = var.nsurge_enable_balloon
      profile_az                   = var.profile_az
      environment                  = var.environment
      environment_image_name       = var.environment_image_name
      nfs_dns_name                 = var.nfs_dns_name
      nfs_security_group_id        = var.nfs_security_group_id
      is_standalone_flow           = var.is_standalone_flow
    }
  }
  # Any changed parameter makes a new server, as replacing the instance would.
  triggers_replace = [
    var.eks_cluster_name, var.aws_region, var.vpc_id, var.subnet_id, var.shared_security_group_ids,
    var.key_name, var.termination_protection, var.region_ami_map, var.controller_subnet_id,
    var.controller_role_arn, var.controller_instance_profile_arn, var.worker_subnet_id,
    var.worker_role_arn, var.worker_instance_profile_arn, var.nsurge_enable_hyperthreading,
    var.nsurge_enable_balloon, var.profile_az, var.environment, var.environment_image_name,
    var.nfs_dns_name, var.nfs_security_group_id,
  ]

  provisioner "local-exec" {
    command = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" create"
    environment = {
      QVEX_SIM_SCRIPT  = abspath("${path.module}/provision.py")
      QVEX_SIM_OUTPUTS = abspath("${path.root}/.qvex-sim/qvex.tfstate")
      QVEX_SIM_INPUT   = jsonencode(self.input)
    }
  }

  provisioner "local-exec" {
    when    = destroy
    command = "exec \"$${QVEX_SIM_PYTHON:-python3}\" \"$QVEX_SIM_SCRIPT\" destroy"
    environment = {
      QVEX_SIM_SCRIPT  = abspath("${path.module}/provision.py")
      QVEX_SIM_OUTPUTS = abspath("${path.root}/.qvex-sim/qvex.tfstate")
      QVEX_SIM_INPUT   = jsonencode(self.input)
    }
  }
}

# Read after the server exists (depends_on defers the read to apply while it is being created).
# Only the working directory whose apply made it has the file; any other (a second operator's)
# reads the empty state beside this file instead, and the values come from the state below.
data "terraform_remote_state" "launched" {
  backend = "local"
  config = {
    path = fileexists(local.outputs_file) ? local.outputs_file : "${path.module}/no-outputs.tfstate"
  }
  depends_on = [terraform_data.mgmt_server]
}

# The values kept in Terraform's state, as a real module keeps its resources' attributes: set
# when the server is made (anew with every new one), never from a later read.
resource "terraform_data" "launched" {
  input            = data.terraform_remote_state.launched.outputs
  triggers_replace = terraform_data.mgmt_server.id
  lifecycle {
    ignore_changes = [input]
  }
}
