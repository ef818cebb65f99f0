output "namespace" {
  value      = local.namespace
  depends_on = [terraform_data.qkarpenter]
}

# The autoscaler's version is the version the archive was packed as (version.tf).
output "version" {
  value      = local.module_version
  depends_on = [terraform_data.qkarpenter]
}
