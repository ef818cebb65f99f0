variable "is_standalone_flow" {
  description = "Whether the cluster was made by create-standalone (true) or existed before (false)."
  type        = bool
}

variable "eks_cluster_name" {
  type = string
}

variable "aws_region" {
  type = string
}

variable "vpc_id" {
  type = string
}

variable "subnet_id" {
  description = "Subnet of the management server."
  type        = string
}

variable "shared_security_group_ids" {
  description = "Security groups the management server joins besides its own."
  type        = list(string)
}

variable "key_name" {
  description = "EC2 key pair of the management server."
  type        = string
}

variable "termination_protection" {
  type = bool
}

variable "region_ami_map" {
  description = "Management server AMI by region; the entry of aws_region is used."
  type        = map(string)
}

variable "controller_subnet_id" {
  type = string
}

variable "controller_role_arn" {
  type = string
}

variable "controller_instance_profile_arn" {
  type = string
}

variable "worker_subnet_id" {
  type = string
}

variable "worker_role_arn" {
  type = string
}

variable "worker_instance_profile_arn" {
  type = string
}

variable "nsurge_enable_hyperthreading" {
  type = bool
}

variable "nsurge_enable_balloon" {
  type = bool
}

variable "profile_az" {
  type = string
}

variable "environment" {
  type = string
}

variable "environment_image_name" {
  type = string
}

# The module file writes the two NFS lines only when they have a value.
variable "nfs_dns_name" {
  type    = string
  default = ""
}

variable "nfs_security_group_id" {
  type    = string
  default = ""
}
