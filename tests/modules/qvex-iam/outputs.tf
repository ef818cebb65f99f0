# The IAM module file re-exports nothing; these are for whoever applies the module directly.

output "controller_role_name" {
  value      = "${var.eks_cluster}-qvex-controller"
  depends_on = [terraform_data.iam]
}

output "worker_role_name" {
  value      = "${var.eks_cluster}-qvex-worker"
  depends_on = [terraform_data.iam]
}
