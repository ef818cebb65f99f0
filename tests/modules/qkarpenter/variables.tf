variable "eks_cluster_name" {
  description = "The EKS cluster the autoscaler runs in."
  type        = string
}

variable "environment" {
  description = "The product module's environment output."
  type        = string
}

variable "qvex_mgmt_server_private_ip" {
  description = "The product module's management server address, which the autoscaler calls."
  type        = string
}
