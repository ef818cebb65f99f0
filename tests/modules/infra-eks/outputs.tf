output "vpc_id" {
  value = terraform_data.made.output.vpc_id
}

output "vpc_azs" {
  value = terraform_data.made.output.vpc_azs
}

output "public_subnets" {
  value = terraform_data.made.output.public_subnets
}

output "private_subnets" {
  value = terraform_data.made.output.private_subnets
}

output "nat_gateways" {
  value = terraform_data.made.output.nat_gateways
}

output "internet_gateway" {
  value = terraform_data.made.output.internet_gateway
}

output "eks_cluster_name" {
  value = terraform_data.made.output.eks_cluster_name
}

output "eks_cluster_arn" {
  value = terraform_data.made.output.eks_cluster_arn
}

output "eks_cluster_endpoint" {
  value = terraform_data.made.output.eks_cluster_endpoint
}

output "eks_cluster_version" {
  value = terraform_data.made.output.eks_cluster_version
}

output "eks_cluster_status" {
  value = terraform_data.made.output.eks_cluster_status
}

output "eks_cluster_security_group_id" {
  value = terraform_data.made.output.eks_cluster_security_group_id
}

# Base64 of the PEM CA bundle, as EKS returns it.
output "eks_cluster_certificate_authority_data" {
  value = terraform_data.made.output.eks_cluster_certificate_authority_data
}
