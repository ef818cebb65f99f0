output "vpc_id" {
  value = data.terraform_remote_state.stack.outputs.vpc_id
}

output "vpc_azs" {
  value = data.terraform_remote_state.stack.outputs.vpc_azs
}

output "public_subnets" {
  value = data.terraform_remote_state.stack.outputs.public_subnets
}

output "private_subnets" {
  value = data.terraform_remote_state.stack.outputs.private_subnets
}

output "nat_gateways" {
  value = data.terraform_remote_state.stack.outputs.nat_gateways
}

output "internet_gateway" {
  value = data.terraform_remote_state.stack.outputs.internet_gateway
}

output "eks_cluster_name" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_name
}

output "eks_cluster_arn" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_arn
}

output "eks_cluster_endpoint" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_endpoint
}

output "eks_cluster_version" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_version
}

output "eks_cluster_status" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_status
}

output "eks_cluster_security_group_id" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_security_group_id
}

# Base64 of the PEM CA bundle, as EKS returns it.
output "eks_cluster_certificate_authority_data" {
  value = data.terraform_remote_state.stack.outputs.eks_cluster_certificate_authority_data
}
