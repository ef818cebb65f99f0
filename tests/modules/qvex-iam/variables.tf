variable "eks_cluster" {
  description = "Name of the EKS cluster the roles and instance profiles are for."
  type        = string
}

variable "aws_region" {
  description = "Region of the AWS session (IAM itself is global)."
  type        = string
}
