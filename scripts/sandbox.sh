#!/usr/bin/env bash
# Installs the Q-Vex platform into a SIMULATED AWS account and EKS cluster on this machine and
# removes it again, with the real terraform on simulated modules, so that a newcomer sees every
# command of a whole installation at work without an AWS account.
#
#   scripts/sandbox.sh [--flow existing|standalone] [--steps STEP,...] [--keep]
#                      [--endpoint public|private|forbidden] [--summary-json FILE]
#                      [--skip-install] [--binary PATH]
#   scripts/sandbox.sh --stop FOLDER      (ends a simulation left running by --keep)
#
# --skip-install skips the dependency check; --binary runs an already built qvex-setup and skips
# both the dependency check and the build; --help explains the others.
#
# Everything it starts (moto as the AWS APIs, the project's fake Kubernetes API server and, as
# root, Debian's sshd as the management server) runs on loopback addresses and is stopped at the
# end; the run uses a temporary HOME and dummy credentials, so nothing outside this machine is
# touched.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
install=1
binary=""
rest=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --skip-install) install=0; shift ;;
    --binary) binary="$(realpath "$2")"; install=0; shift 2 ;;
    -h|--help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      echo
      exec python3 "$root/scripts/sandbox.py" --help ;;
    --stop) exec python3 "$root/scripts/sandbox.py" "$@" ;;
    *) rest+=("$1"); shift ;;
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

# exec: a Ctrl-C or SIGTERM reaches the sandbox itself, which stops what it started.
exec python3 "$root/scripts/sandbox.py" --binary "$binary" "${rest[@]}"
