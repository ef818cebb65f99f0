output "qvex_mgmt_server_public_ip" {
  description = "Where the management server answers SSH: a loopback address of the test machine."
  value       = terraform_data.launched.output.qvex_mgmt_server_public_ip
}

output "qvex_mgmt_server_private_ip" {
  value = terraform_data.launched.output.qvex_mgmt_server_private_ip
}

output "qvex_console_admin_username" {
  value = terraform_data.launched.output.qvex_console_admin_username
}

# A secret, as a real module marks it: the root file must re-export it as sensitive too.
output "qvex_console_admin_password" {
  value     = terraform_data.launched.output.qvex_console_admin_password
  sensitive = true
}

output "qvex_mgmt_server_instance_id" {
  value = terraform_data.launched.output.qvex_mgmt_server_instance_id
}

output "environment" {
  value = var.environment
}

output "eks_cluster_name" {
  value = var.eks_cluster_name
}

output "is_standalone_flow" {
  value = var.is_standalone_flow
}
