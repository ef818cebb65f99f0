// Debian's real sshd on a loopback port, with its own host key, authorized_keys and a forced
// command that answers the remote commands with fixed text; and ssh-keygen for the keys.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace qvex::ssh::testing {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

// Why the real sshd cannot run here, or nothing when it can.
inline std::optional<std::string> sshdUnavailable() {
  if (::access(kSshd, X_OK) != 0)
    return std::string(kSshd) + " is missing (package openssh-server)";
  if (::access(kSshKeygen, X_OK) != 0) {
    return std::string(kSshKeygen) + " is missing (package openssh-client)";
  }
  if (::geteuid() != 0) return std::string("sshd needs root to log users in");
  return std::nullopt;
}

// Runs a tool to completion and returns its standard output; a failure fails the test.
inline std::string run(const std::string& path, std::vector<std::string> args) {
  base::SpawnOptions o;
  o.path = path;
  o.args = std::move(args);
  auto child = base::Child::Start(base::Context::background(), std::move(o));
  if (!child) {
    ADD_FAILURE() << path << ": " << child.error().message();
    return "";
  }
  std::string out, err;
  auto done =
      child->Wait([&](std::string_view d) { out += d; }, [&](std::string_view d) { err += d; });
  if (!done) ADD_FAILURE() << path << ": " << done.error().message() << "\n" << err;
  return out;
}

// A new key pair at path (private) and path + ".pub"; format "" for ssh-keygen's default
// (OpenSSH), "PEM" or "PKCS8"; an empty passphrase leaves the key unencrypted.
inline void generateKey(const std::string& path, const std::string& type,
                        const std::string& format = "", const std::string& passphrase = "") {
  std::vector<std::string> args = {"-q", "-t", type, "-N", passphrase, "-C", "test", "-f", path};
  if (!format.empty()) args.insert(args.end(), {"-m", format});
  run(kSshKeygen, args);
}

inline std::string readAll(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) ADD_FAILURE() << content.error().message();
  return content ? *content : "";
}

// "<type> <base64>" of a .pub file, without its comment.
inline std::string publicKeyOf(const std::string& pubFile) {
  std::string line = readAll(pubFile);
  auto second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

// The user the tests log in as: the one running them.
inline std::string currentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int freePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port: " << base::errnoText(errno);
  }
  return ntohs(addr.sin_port);
}

inline bool accepting(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// What the forced command answers. The product's two commands as a healthy server and a server
// without docker answer them, plus commands that show how output and exits are handled.
inline constexpr const char* kUnitsCommand =
    "systemctl list-units qcomputed.service qcompute-deploy.service slurmctld.service "
    "slurm.service munge.service docker.service";
inline constexpr const char* kUnitsOutput =
    "  UNIT              LOAD   ACTIVE SUB     DESCRIPTION\n"
    "  qcomputed.service loaded active running Q-Vex compute daemon\n"
    "  munge.service     loaded active running MUNGE authentication service\n"
    "\n"
    "2 loaded units listed.\n";
inline constexpr const char* kAnswerScript = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
"systemctl list-units qcomputed.service qcompute-deploy.service slurmctld.service slurm.service munge.service docker.service")
  cat "${0%/*}/units.txt"
  echo "Unit slurm.service could not be found." >&2
  ;;
"sudo docker ps")
  echo "sudo: docker: command not found" >&2
  exit 1
  ;;
quiet) ;;
flood)
  # More than any channel window on both streams, interleaved.
  i=0
  while [ $i -lt 2048 ]; do
    echo "out line $i ........................................................................"
    echo "err line $i ........................................................................" >&2
    i=$((i + 1))
  done
  ;;
deluge)
  # 6 MiB, more than the client keeps, then a last line and status 0.
  head -c 6291456 /dev/zero | tr '\0' 'x'
  echo "the end"
  ;;
"exit 7") echo "partial"; exit 7 ;;
kill) kill -KILL $$ ;;
sleep) exec sleep 5 ;;
*) echo "unknown command: $SSH_ORIGINAL_COMMAND" >&2; exit 127 ;;
esac
)";

// sshd -D on 127.0.0.1 at a free port, stopped (with its whole process group) when the object
// goes. Check sshdUnavailable() first.
class SshdServer {
 public:
  SshdServer() : dir_("qvex-sshd") {
    // sshd refuses to start without its privilege separation directory.
    if (auto made = base::makeDirs("/run/sshd", 0755); !made) {
      ADD_FAILURE() << made.error().message();
    }
    generateKey(hostKeyFile(), "ed25519");
    dir_.write("authorized_keys", "");
    dir_.write("units.txt", kUnitsOutput);
    std::string script = dir_.write("answer.sh", kAnswerScript);
    ::chmod(script.c_str(), 0755);
    port_ = freePort();
    std::string config = dir_.write("sshd_config", configText(script));

    base::SpawnOptions o;
    o.path = kSshd;
    o.args = {"-D", "-E", logFile(), "-f", config};
    o.stdoutMode = base::OutputMode::Discard;
    o.stderrMode = base::OutputMode::Discard;
    o.ownProcessGroup = true;
    auto child = base::Child::Start(base::Context::background(), std::move(o));
    if (!child) {
      ADD_FAILURE() << "sshd: " << child.error().message();
      return;
    }
    sshd_.emplace(std::move(*child));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepting(port_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!accepting(port_)) ADD_FAILURE() << "sshd did not start:\n" << readAll(logFile());
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string hostKeyFile() const { return dir_ / "host_ed25519"; }
  // "[127.0.0.1]:<port> ssh-ed25519 <base64>\n": the known-hosts line of this server.
  std::string knownHostsLine() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + publicKeyOf(hostKeyFile() + ".pub") +
           "\n";
  }
  // Lets the key whose public half is in pubFile log in.
  void authorize(const std::string& pubFile) const {
    std::string keys = readAll(dir_ / "authorized_keys") + readAll(pubFile);
    dir_.write("authorized_keys", keys);
  }
  std::string log() const { return readAll(logFile()); }

 private:
  std::string logFile() const { return dir_ / "sshd.log"; }
  std::string configText(const std::string& script) const {
    return fmt::format(
        "ListenAddress 127.0.0.1:{}\n"
        "HostKey {}\n"
        "PidFile {}\n"
        "AuthorizedKeysFile {}\n"
        "AllowUsers {}\n"
        "ForceCommand {}\n"
        // The tests' files belong to root but live in the world-writable temporary directory.
        "StrictModes no\n"
        "UsePAM no\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "LogLevel VERBOSE\n",
        port_, hostKeyFile(), dir_ / "sshd.pid", dir_ / "authorized_keys", currentUser(), script);
  }

  qvex::testing::TempDir dir_;
  int port_ = 0;
  std::optional<base::Child> sshd_;  // declared last: stopped before the directory goes
};

}  // namespace qvex::ssh::testing
