module "qvex" {
  source = "{source}"
  is_standalone_flow = false
  eks_cluster_name = "demo"
  aws_region = "us-east-1"
  vpc_id = "{vpc}"
  subnet_id = "{public-a}"
  shared_security_group_ids = [{secgroups}]
  key_name = "demo-key"
  termination_protection = true
  region_ami_map = {
    "us-east-1" = "{mgmt-new}"
  }
  controller_subnet_id = "{private-a}"
  controller_role_arn = "arn:aws:iam::123456789012:role/demo-qvex-controller"
  controller_instance_profile_arn = "arn:aws:iam::123456789012:instance-profile/demo-qvex-controller"
  worker_subnet_id = "{private-a}"
  worker_role_arn = "arn:aws:iam::123456789012:role/demo-qvex-worker"
  worker_instance_profile_arn = "arn:aws:iam::123456789012:instance-profile/demo-qvex-worker"
  nsurge_enable_hyperthreading = true
  nsurge_enable_balloon = true
  profile_az = "us-east-1a"
  environment = "k8s"
  environment_image_name = "k8s-129"
}

output "qvex_mgmt_server_public_ip" {
  value       = module.qvex.qvex_mgmt_server_public_ip
}

output "qvex_mgmt_server_private_ip" {
  value       = module.qvex.qvex_mgmt_server_private_ip
}

output "qvex_console_admin_username" {
  value       = module.qvex.qvex_console_admin_username
}

output "qvex_console_admin_password" {
  value       = module.qvex.qvex_console_admin_password
  sensitive   = true
}

output "environment" {
  value       = module.qvex.environment
}

output "eks_cluster_name" {
  value       = module.qvex.eks_cluster_name
}

output "is_standalone_flow" {
  value       = module.qvex.is_standalone_flow
}
