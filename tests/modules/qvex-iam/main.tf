# Simulated IAM module: the N-Surge controller and worker roles and instance profiles,
# <eks_cluster>-qvex-controller and <eks_cluster>-qvex-worker, made in moto by provision.py.

resource "terraform_data" "iam" {
  # A destroy-time provisioner sees only self, so what it acts on travels in the input. Where
  # the script is goes in its environment instead: the path is the working directory's, which
  # differs between operators, and Terraform keeps and compares the input (a second operator's
  # plan would propose to update it), not the environment.
  input = {
    module = "qvex-iam"
    params = {
      eks_cluster = var.eks_cluster
      aws_region  = var.aws_region
    }
  }
  triggers_replace = [var.eks_cluster, var.aws_region]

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
