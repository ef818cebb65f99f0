variable "stack_name" {
  description = "Name of the new EKS cluster, and the prefix of everything made for it."
  type        = string
}

variable "aws_region" {
  type = string
}

variable "vpc_cidr" {
  description = "CIDR block of the new VPC; split into two public and two private subnets."
  type        = string
}

variable "eks_cluster_version" {
  description = "Kubernetes version of the new cluster (the module file does not set it)."
  type        = string
  default     = "1.29"
}
