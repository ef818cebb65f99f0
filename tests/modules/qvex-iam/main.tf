# Simulated IAM module: the N-Surge controller and worker roles and instance profiles,
# <eks_cluster>-qvex-controller and <eks_cluster>-qvex-worker, made in moto by provision.py.

resource "terraform_data" "iam" {
  # A destroy-time provisioner sees only self, so everything it needs travels in the input.
  input = {
    module = "qvex-iam"
    script = abspath("${path.module}/provision.py")
    params = {
      eks_cluster = var.eks_cluster
      aws_region  = var.aws_region
    }
  }
  triggers_replace = [var.eks_cluster, var.aws_region]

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
