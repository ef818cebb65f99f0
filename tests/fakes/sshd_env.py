"""A simulated Q-Vex management server for the end-to-end tests: Debian's real sshd on a loopback
address at port 22 (the program always dials 22), with a host key and an authorized user key of
its own, and a forced command that answers the product's two status commands with fixed text.

It needs root (port 22, and sshd's privilege separation) and /usr/sbin/sshd; `available()` says
why not when it cannot run. Control files in its folder change the answers at run time, for the
command whose first word (after sudo) is <word>: `fail-<word>` makes it exit 1 with a message on
standard error (e.g. `fail-docker`); `flood-<word>` makes it print as many bytes as the file
says; `hang-<word>` makes it never answer (for 30 s); `escape-<word>` makes it print terminal
control sequences around its usual answer."""

import os
import random
import shutil
import socket
import subprocess
import time

SSHD = "/usr/sbin/sshd"
UNITS = ("UNIT                    LOAD   ACTIVE SUB     DESCRIPTION\n"
         "qcomputed.service       loaded active running Q-Vex compute daemon\n"
         "docker.service          loaded active running Docker Application Container Engine\n")
CONTAINERS = ("CONTAINER ID   IMAGE                 STATUS\n"
              "4f2c9d1e0a7b   corvane/qvex:0.0.15   Up 3 hours\n")

FORCED = """#!/bin/sh
# Answers the management server's status commands; anything else is refused.
dir="$(dirname "$0")"
set -- $SSH_ORIGINAL_COMMAND
[ "$1" = sudo ] && shift
if [ -e "$dir/fail-$1" ]; then echo "$1: simulated failure" >&2; exit 1; fi
if [ -e "$dir/hang-$1" ]; then exec sleep 30; fi
if [ -e "$dir/flood-$1" ]; then head -c "$(cat "$dir/flood-$1")" /dev/zero | tr '\\0' z; exit 0; fi
if [ -e "$dir/escape-$1" ]; then printf '\\033[2J\\033]0;owned\\007'; fi
case "$1" in
  systemctl) cat "$dir/units.txt" ;;
  docker) cat "$dir/containers.txt" ;;
  *) echo "unexpected command: $SSH_ORIGINAL_COMMAND" >&2; exit 2 ;;
esac
"""


def free_address():
    """A loopback address of its own, where port 22 is free (None without the right to listen
    there). Drawn at random from 127.0.0.0/8 outside 127.0.0.x, so that tests and sandboxes that
    run at once each get their own and never meet on one port."""
    rng = random.SystemRandom()
    for _ in range(64):
        address = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((address, 22))
                return address
            except OSError:
                continue
    return None


def available(address="127.0.0.77"):
    """None when the server can run here, else the reason it cannot."""
    if not os.path.exists(SSHD):
        return SSHD + " is not installed (openssh-server)"
    if os.geteuid() != 0:
        return "sshd on port 22 needs root"
    with socket.socket() as s:
        try:
            s.bind((address, 22))
        except OSError as e:
            return "cannot listen on %s:22: %s" % (address, e)
    return None


def keygen(path, kind="ed25519", passphrase=""):
    subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-f", path, "-C", "test"],
                   check=True, stdin=subprocess.DEVNULL)
    return path


class SSHServer:
    def __init__(self, directory, address="127.0.0.77", spawn=None):
        self.dir = directory
        self.address = address
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o755)
        self.host_key = keygen(os.path.join(directory, "host_key"))
        self.user_key = keygen(os.path.join(directory, "user_key"))
        shutil.copy(self.user_key + ".pub", os.path.join(directory, "authorized_keys"))
        for name, text in (("units.txt", UNITS), ("containers.txt", CONTAINERS)):
            with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                f.write(text)
        forced = os.path.join(directory, "forced.sh")
        with open(forced, "w", encoding="utf-8") as f:
            f.write(FORCED)
        os.chmod(forced, 0o755)
        config = os.path.join(directory, "sshd_config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"ListenAddress {address}:22\n"
                    f"HostKey {self.host_key}\n"
                    f"AuthorizedKeysFile {directory}/authorized_keys\n"
                    f"PidFile {directory}/sshd.pid\n"
                    f"ForceCommand {forced}\n"
                    "PermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "UsePAM no\nStrictModes no\n")
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
        with open(os.path.join(directory, "sshd.log"), "wb") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log, **(spawn or {}))
        deadline = time.time() + 20
        while True:
            with socket.socket() as s:
                if s.connect_ex((address, 22)) == 0:
                    break
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("sshd did not start: " + self.log())
            time.sleep(0.05)

    def log(self):
        with open(os.path.join(self.dir, "sshd.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def fail(self, word, failing=True):
        self.control("fail", word, "" if failing else None)

    def control(self, kind, word, content=""):
        """Sets the control file <kind>-<word> with content, or removes it (content None)."""
        path = os.path.join(self.dir, f"{kind}-{word}")
        if content is not None:
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        elif os.path.exists(path):
            os.remove(path)

    def host_public_key(self):
        with open(self.host_key + ".pub", encoding="utf-8") as f:
            return " ".join(f.read().split()[:2])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
