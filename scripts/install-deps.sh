#!/usr/bin/env bash
# Installs what building and testing qvex-setup needs on Debian 12. Safe to run again: what is
# already present is left alone, and apt is only asked for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  ccache mold  # compile once (a second clone of a commit recompiles nothing); links in a second
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libcurl4-openssl-dev libssl-dev
  libssh-dev libfmt-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  python3 openssl ca-certificates
  clang-format  # the test command checks the formatting of every C++ file
  time  # GNU time: the benchmarks measure peak memory through it
  openssh-server openssh-client  # the SSH tests run a real sshd and use ssh-keygen
  zsh fish  # the completion tests drive the scripts in the real shells (bash is always there)
  dpkg-dev man-db  # the package: cpack computes its dependencies with dpkg-shlibdeps; man -l
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The peers the tests talk to: the Python libraries of the fake servers and of the AWS
# emulator, kubectl and the AWS CLI. Present in any form (another Python, another package) is
# good enough; otherwise Debian's packages.
python_has() { python3 -c "import $1" >/dev/null 2>&1; }
python_has cryptography || missing+=(python3-cryptography)
python_has flask || missing+=(python3-flask)
python_has boto3 || missing+=(python3-boto3)
python_has botocore || missing+=(python3-botocore)
command -v kubectl >/dev/null 2>&1 || missing+=(kubernetes-client)
command -v aws >/dev/null 2>&1 || missing+=(awscli)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# moto (the AWS emulator) is not packaged by Debian 12. The version the tests were written
# against: the simulations rely on details of its answers (list order, timestamp precision).
if ! python_has moto; then
  echo "install-deps: installing moto with pip"
  python3 -m pip install --quiet 'moto[server]==5.2.1' ||
    python3 -m pip install --quiet --break-system-packages 'moto[server]==5.2.1'
fi
echo "install-deps: everything present"
