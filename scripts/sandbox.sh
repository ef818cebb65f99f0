#!/usr/bin/env bash
# Runs `qvex-setup precheck` against a SIMULATED AWS account and EKS cluster on this machine, so
# that a newcomer sees the full report and the generated main.tf without an AWS account.
#
#   scripts/sandbox.sh [--endpoint public|private|forbidden] [--skip-install] [--binary PATH]
#
# --binary runs an already built qvex-setup and skips both the dependency check and the build.
#
# Everything it starts (moto as the AWS APIs, the project's fake Kubernetes API server) runs on
# 127.0.0.1 and is stopped on exit; the run uses a temporary HOME and dummy credentials, and
# `terraform` is the project's fake, so nothing outside this machine is touched.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
endpoint=public
install=1
binary=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --endpoint) endpoint="$2"; shift 2 ;;
    --skip-install) install=0; shift ;;
    --binary) binary="$(realpath "$2")"; install=0; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

banner() { printf '\n=== %s ===\n' "$*"; }

banner "qvex-setup sandbox: THIS IS A SIMULATION (no real AWS account or EKS cluster is used)"

if [[ $install -eq 1 ]]; then
  banner "Installing what is missing"
  "$root/scripts/install-deps.sh"
fi

if [[ -z "$binary" ]]; then
  banner "Building qvex-setup"
  # The same build folder and type as scripts/test.sh, so running the tests afterwards reuses it.
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" --target qvex-setup
  binary="$root/build/qvex-setup"
fi

work="$(mktemp -d -t qvex-sandbox-XXXXXX)"
echo "sandbox folder: $work (removed at the end)"
env_pid=""
cleanup() {
  if [[ -n "$env_pid" ]] && kill -0 "$env_pid" 2>/dev/null; then
    kill -TERM "$env_pid" 2>/dev/null || true
    wait "$env_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

banner "Starting the simulated AWS APIs (moto) and EKS API server"
mkfifo "$work/env.out"
python3 "$root/tests/e2e/precheck_env.py" --dir "$work/env" --endpoint "$endpoint" \
  >"$work/env.out" &
env_pid=$!
read -r info <"$work/env.out"
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }
aws_endpoint="$(field aws_endpoint)"
region="$(field region)"
cluster="$(field cluster)"
echo "simulated AWS:            $aws_endpoint (region $region)"
echo "simulated EKS API server: $(field kube_server) (cluster '$cluster', endpoint access: $endpoint)"

home="$work/home"
mkdir -p "$home/.kube" "$work/bin"
cp "$(field kubeconfig)" "$home/.kube/config"
ln -s "$root/tests/fakes/terraform" "$work/bin/terraform"

banner "qvex-setup precheck --cluster $cluster --region $region --ssh-key-pair-name sandbox-key"
status=0
env -i HOME="$home" PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 TZ=UTC \
  AWS_ENDPOINT_URL="$aws_endpoint" AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing \
  AWS_EC2_METADATA_DISABLED=true FAKE_TF_LOG="$work/terraform-calls.jsonl" \
  "$binary" precheck --cluster "$cluster" --region "$region" \
  --ssh-key-pair-name sandbox-key || status=$?

main_tf="$home/.qvex/$cluster/qvex.state/main.tf"
if [[ -f "$main_tf" ]]; then
  banner "Generated $main_tf"
  cat "$main_tf"
fi
banner "End of the simulation (exit status $status); the sandbox's processes and files are removed"
exit "$status"
