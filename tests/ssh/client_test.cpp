/*
 * Tests InitClient, Output and Close with real key files, silent or closed ports and a local sshd.
 * The tests follow a connection's life: the private key is parsed, the address is dialled, the
 * host key is recorded or checked, and commands run until the client is closed. Error messages are
 * compared whole, so a changed word breaks them. The SshServerTest suite shares one server and its
 * keys, while known_hosts files live in a temporary folder per test, so none passes from one test
 * to another.
 */
#include "ssh/client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "ssh/sshd_server.h"
#include "support/temp_dir.h"

namespace qvex::ssh {
namespace {

using namespace std::chrono_literals;
using base::Context;
using qvex::testing::TempDir;
using testing::freePort;
using testing::generateKey;
using testing::readAll;

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
// the result compares directly with values such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string q(const std::string& s) { return base::quote(s); }

// ---- The private key: read and parsed before anything is dialled. ----

TEST(SshPrivateKey, UnusableKeyFilesFailWithTheirChain) {
  if (auto why = testing::sshdUnavailable()) GTEST_SKIP() << *why;
  TempDir dir("qvex-ssh-key");
  // The third argument is the format and the fourth the passphrase. An encrypted key looks
  // different in each of the three formats but has to give the same message.
  generateKey(dir / "encrypted_openssh", "ed25519", "", "secret phrase");
  generateKey(dir / "encrypted_pem", "rsa", "PEM", "secret phrase");
  generateKey(dir / "encrypted_pkcs8", "ecdsa", "PKCS8", "secret phrase");
  generateKey(dir / "plain", "ed25519");
  std::string body = readAll(dir / "plain");
  // A key cut short must not show any of its material in the message.
  dir.write("truncated", body.substr(0, body.size() / 2));
  dir.write("empty", "");

  const std::string parse = "failed to parse private key file ";
  struct Case {
    std::string file;
    std::string cause;
  };
  const Case cases[] = {
      {"encrypted_openssh", "ssh: this private key is passphrase protected"},
      {"encrypted_pem", "ssh: this private key is passphrase protected"},
      {"encrypted_pkcs8", "ssh: this private key is passphrase protected"},
      {"plain.pub", "ssh: no key found"},
      {"empty", "ssh: no key found"},
      {"truncated", "ssh: unsupported or malformed private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir / c.file;
    // Nothing is set up to listen on this port, so an InitClient that dialled before it parsed the
    // key would fail here with a dial error instead.
    auto client = InitClient(Context::background(), "root", path, "127.0.0.1", freePort(), 5s,
                             dir / "known_hosts");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), parse + q(path) + ": " + c.cause);
  }

  std::string missing = dir / "missing";
  auto client = InitClient(Context::background(), "root", missing, "127.0.0.1", freePort(), 5s,
                           dir / "known_hosts");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "failed to read private key file " + q(missing) + ": open " +
                                          missing + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "known_hosts"));
}

// Runs InitClient on keyFile in a child whose controlling terminal is a new pseudo-terminal and
// returns what the terminal showed and what the child reported. A prompt would block the child:
// it is killed after a while and reported as blocked.
struct PtyRun {
  std::string terminal;
  std::string result;
  bool blocked = false;
};

PtyRun initClientUnderPty(const std::string& keyFile, const std::string& knownHosts) {
  int pipeFds[2];
  // The child's standard streams are the pseudo-terminal, so its result travels through a pipe of
  // its own and whatever shows on the terminal can be taken as a prompt.
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int master = -1;
  // forkpty starts the child in a new session with the terminal as its controlling one. A library
  // that opens /dev/tty to ask for a passphrase therefore ends up here, not at the terminal of
  // whoever runs the tests.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Port 1 and a limit of one second keep the child short even if the key were accepted, and the
    // message would then be a dial error.
    auto client =
        InitClient(Context::background(), "root", keyFile, "127.0.0.1", 1, 1s, knownHosts);
    std::string report = client ? "connected" : client.error().message();
    // write and the _exit after it go past the stdio buffers and exit handlers that the child
    // inherited from the test process.
    [[maybe_unused]] auto n = ::write(pipeFds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // With the parent's write end closed, the child's exit ends the pipe, and that ends the loop
  // below.
  PtyRun out;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << base::errnoText(errno);
    ::close(pipeFds[0]);
    return out;
  }
  auto until = std::chrono::steady_clock::now() + 20s;
  bool pipeOpen = true;
  char buf[4096];
  while (pipeOpen) {
    // The rest is computed anew in each round, so a child that keeps writing cannot move the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      out.blocked = true;
      break;
    }
    pollfd fds[2] = {{master, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left.count()));
    // A hang-up of the terminal is not taken as the end: the pipe alone decides that.
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) out.terminal.append(buf, static_cast<size_t>(n));
    }
    // A pipe closed by its writer may report POLLHUP without POLLIN, so both lead to the read,
    // which then returns 0 and ends the loop.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n > 0) out.result.append(buf, static_cast<size_t>(n));
      if (n <= 0) pipeOpen = false;
    }
  }
  // A child that waits at a prompt would not exit by itself, and waitpid would hang without the
  // kill.
  if (out.blocked) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  ::close(pipeFds[0]);
  return out;
}

TEST(SshPrivateKey, PassphraseProtectedKeyNeverPromptsOnTheTerminal) {
  if (auto why = testing::sshdUnavailable()) GTEST_SKIP() << *why;
  TempDir dir("qvex-ssh-pty");
  // An encrypted PEM key is the case where OpenSSL itself would ask on the terminal.
  for (const char* format : {"PEM", "PKCS8", ""}) {
    SCOPED_TRACE(format);
    // One file name per format: ssh-keygen asks before it overwrites an existing key.
    std::string key = dir / (std::string("key") + format);
    generateKey(key, "rsa", format, "secret phrase");
    PtyRun run = initClientUnderPty(key, dir / "known_hosts");
    EXPECT_FALSE(run.blocked) << "InitClient waited on the terminal: " << run.terminal;
    EXPECT_EQ(run.terminal, "");
    EXPECT_EQ(run.result, "failed to parse private key file " + q(key) +
                              ": ssh: this private key is passphrase protected");
  }
}

// ---- Dialling: failures that need no SSH server. ----

// A listener that accepts connections (the kernel does, from its backlog) and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

class SshDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::sshdUnavailable()) GTEST_SKIP() << *why;
    generateKey(dir_ / "id_ed25519", "ed25519");
  }
  base::Result<Client> dial(const Context& ctx, int port, std::chrono::nanoseconds timeout) {
    return InitClient(ctx, "root", dir_ / "id_ed25519", "127.0.0.1", port, timeout,
                      dir_ / "known_hosts");
  }
  static std::string dialPrefix(int port) {
    return "failed to dail to \"127.0.0.1:" + std::to_string(port) + "\": ";
  }
  TempDir dir_{"qvex-ssh-dial"};
};

TEST_F(SshDialTest, NothingListeningFailsAtOnceNamingTheAddress) {
  int port = freePort();
  auto client = dial(Context::background(), port, 60s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), dialPrefix(port) + "Connection refused");
  // It ended on the refusal, not by running into the minute it was given.
  EXPECT_FALSE(base::errors::is(client.error(), base::ErrDeadlineExceeded));
}

TEST_F(SshDialTest, SilentListenerEndsAtTheTimeout) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto client = dial(Context::background(), silent.port(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), dialPrefix(silent.port()) + "context deadline exceeded");
  EXPECT_TRUE(base::errors::is(client.error(), base::ErrDeadlineExceeded));
  // Only the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(took, 300ms);
  // The listener sent no host key, so there was nothing to record.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "known_hosts"));
}

TEST_F(SshDialTest, CancellationWakesAWaitingDial) {
  SilentListener silent;
  Context ctx = Context::background().withCancel();
  // The thread captures a copy of ctx, so cancelling the copy has to reach the dial that waits on
  // the original. The delay gives the dial time to start.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  // No timeout of its own: only the cancellation can end it.
  auto client = dial(ctx, silent.port(), 0s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), dialPrefix(silent.port()) + "context canceled");
  EXPECT_TRUE(base::errors::is(client.error(), base::ErrCanceled));
}

TEST_F(SshDialTest, AnEndedContextDialsNothing) {
  SilentListener silent;
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  // The listener would accept and the timeout is ten seconds, so the message has to come from the
  // context that had ended before the call.
  auto client = dial(ctx, silent.port(), 10s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), dialPrefix(silent.port()) + "context canceled");
}

// ---- Against Debian's sshd. ----

class SshServerTest : public ::testing::Test {
 protected:
  struct Key {
    std::string name;  // file name under the suite's directory
    std::string type;
    std::string format;
  };
  // Every kind of key the operator's EC2 key pair can be, in the formats ssh-keygen writes.
  static inline const Key kKeys[] = {
      {"ed25519", "ed25519", ""}, {"ecdsa", "ecdsa", ""},    {"ecdsa_pem", "ecdsa", "PEM"},
      {"rsa", "rsa", ""},         {"rsa_pem", "rsa", "PEM"}, {"rsa_pkcs8", "rsa", "PKCS8"},
  };

  static void SetUpTestSuite() {
    // The skip is left to SetUp, which runs per test. Here the pointers just stay null.
    if (testing::sshdUnavailable()) return;
    keys_ = new TempDir("qvex-ssh-keys");
    server_ = new testing::SshdServer();
    for (const Key& k : kKeys) {
      generateKey(*keys_ / k.name, k.type, k.format);
      server_->authorize(*keys_ / k.name + ".pub");
    }
    // A key the server does not know.
    generateKey(*keys_ / "stranger", "ed25519");
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, which covers a suite that did not start its server. The server
    // goes first, in reverse order of creation.
    delete server_;
    delete keys_;
    server_ = nullptr;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (auto why = testing::sshdUnavailable()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    // Shows the server's side of a failed test. server_ is null when sshd was unavailable.
    if (HasFailure() && server_) std::cerr << "sshd log:\n" << server_->log();
  }

  static std::string keyFile(const std::string& name) { return *keys_ / name; }
  int port() const { return server_->port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  base::Result<Client> connect(const std::string& knownHosts, const std::string& key = "ed25519",
                               const Context& ctx = Context::background()) {
    return InitClient(ctx, testing::currentUser(), keyFile(key), "127.0.0.1", port(), 20s,
                      knownHosts);
  }

  static inline TempDir* keys_ = nullptr;
  static inline testing::SshdServer* server_ = nullptr;
  TempDir dir_{"qvex-ssh-home"};
};

TEST_F(SshServerTest, LogsInWithEveryKeyKindAndFormat) {
  for (const Key& k : kKeys) {
    SCOPED_TRACE(k.name);
    // The logins share one known_hosts: the first records the host key and the later ones are
    // checked against it.
    auto client = connect(dir_ / "known_hosts", k.name);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->address, address());
    auto out = Output(Context::background(), *client, testing::kUnitsCommand);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->text, testing::kUnitsOutput);
    EXPECT_TRUE(Close(*client));
  }
}

TEST_F(SshServerTest, KeyTheServerDoesNotKnowIsRefused) {
  auto client = connect(dir_ / "known_hosts", "stranger");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "failed to dail to " + q(address()) + ": ssh: unable to authenticate as " +
                q(testing::currentUser()) + ": the server refused the key");
}

TEST_F(SshServerTest, FirstContactRecordsTheHostKeyAndTheNextOneChecksIt) {
  // Neither the folder nor the file exists yet; the "%d" checks that the path is taken as it is
  // and not as libssh's placeholder for the home folder.
  std::string sshDir = dir_ / "home%d/.ssh";
  std::string knownHosts = sshDir + "/known_hosts";
  {
    auto client = connect(knownHosts);
    ASSERT_TRUE(client) << client.error().message();
  }
  // The file holds exactly the server's line now, and the same comparison after the second login
  // shows that a known host is not added again.
  EXPECT_EQ(readAll(knownHosts), server_->knownHostsLine());
  EXPECT_EQ(modeOf(sshDir), 0700u);
  EXPECT_EQ(modeOf(knownHosts), 0600u);

  auto again = connect(knownHosts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readAll(knownHosts), server_->knownHostsLine());
}

TEST_F(SshServerTest, NewHostIsAppendedBelowExistingEntries) {
  generateKey(dir_ / "other_host", "ed25519");
  std::string other = "other.example " + testing::publicKeyOf(dir_ / "other_host.pub");
  // The last entry lacks its line break: the new one must still go on a line of its own.
  std::string knownHosts = dir_.write(".ssh/known_hosts", "# operator's hosts\n" + other);
  ::chmod(knownHosts.c_str(), 0644);
  auto client = connect(knownHosts);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(readAll(knownHosts), "# operator's hosts\n" + other + "\n" + server_->knownHostsLine());
  // An existing file keeps the mode the operator gave it.
  EXPECT_EQ(modeOf(knownHosts), 0644u);
}

TEST_F(SshServerTest, HostListedWithAnotherKeyIsRefusedAndNothingIsRecorded) {
  generateKey(dir_ / "impostor_ed25519", "ed25519");
  generateKey(dir_ / "impostor_ecdsa", "ecdsa");
  // known_hosts writes a host with a port other than 22 in brackets.
  std::string host = "[127.0.0.1]:" + std::to_string(port());
  std::string fingerprint =
      testing::run(testing::kSshKeygen, {"-l", "-E", "sha256", "-f", server_->hostKeyFile()});
  // ssh-keygen -l prints the bits, the fingerprint, the comment and the type, separated by blanks.
  // The two cuts turn "256 SHA256:abc host (ED25519)" into "SHA256:abc".
  fingerprint = fingerprint.substr(fingerprint.find(' ') + 1);
  fingerprint = fingerprint.substr(0, fingerprint.find(' '));
  // Another key of the same type, and a key of another type only.
  for (const char* recorded : {"impostor_ed25519", "impostor_ecdsa"}) {
    SCOPED_TRACE(recorded);
    std::string content =
        host + " " + testing::publicKeyOf(dir_ / (std::string(recorded) + ".pub")) + "\n";
    std::string knownHosts = dir_.write("kh_" + std::string(recorded) + "/known_hosts", content);
    auto client = connect(knownHosts);
    ASSERT_FALSE(client);
    // A host known only by its ecdsa key is refused like one with a wrong ed25519 key. Taking it
    // for a new host would let a changed server pass as first contact.
    EXPECT_EQ(client.error().message(),
              "failed to dail to " + q(address()) + ": ssh: host key mismatch: " + host +
                  " presented the ssh-ed25519 key " + fingerprint +
                  ", which is not the key recorded for it in " + q(knownHosts));
    EXPECT_EQ(readAll(knownHosts), content);
  }
}

TEST_F(SshServerTest, HashedEntryAsDebiansSshWritesItPasses) {
  std::string knownHosts = dir_.write(".ssh/known_hosts", server_->knownHostsLine());
  // -H replaces the host names in the file by salted hashes, in place.
  testing::run(testing::kSshKeygen, {"-q", "-H", "-f", knownHosts});
  std::string hashed = readAll(knownHosts);
  // Without this check the test could pass on a file that was not hashed.
  ASSERT_THAT(hashed, ::testing::StartsWith("|1|"));
  auto client = connect(knownHosts);
  ASSERT_TRUE(client) << client.error().message();
  // A host that was not recognised would have had a second line appended.
  EXPECT_EQ(readAll(knownHosts), hashed);
}

TEST_F(SshServerTest, OutputIsTheCommandsStandardOutputAndAFailedExitIsAnError) {
  auto client = connect(dir_ / "known_hosts");
  ASSERT_TRUE(client) << client.error().message();
  std::string flood;
  for (int i = 0; i < 2048; ++i) {
    flood += "out line " + std::to_string(i) +
             " ........................................................................\n";
  }
  struct Case {
    std::string cmd;
    std::string out;    // expected standard output when it succeeds
    std::string cause;  // else the expected cause
    int status = 0;
  };
  const Case cases[] = {
      // Standard error ("Unit slurm.service could not be found.") is not part of the output.
      {testing::kUnitsCommand, testing::kUnitsOutput, "", 0},
      {"quiet", "", "", 0},
      // Both streams beyond the channel window: standard error is drained, not left to block.
      {"flood", flood, "", 0},
      // The server without docker: the section of the report stays empty.
      {"sudo docker ps", "", "Process exited with status 1", 1},
      {"exit 7", "", "Process exited with status 7", 7},
      {"kill", "", "Process exited with status 128 from signal KILL", 128},
  };
  // One connection, one session per command, in sequence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto out = Output(Context::background(), *client, c.cmd);
    // An empty cause marks the commands that succeed. The expected output is not looked at for the
    // others.
    if (c.cause.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->text, c.out);
      // The flood is large but has to stay within kMaxRemoteOutput.
      EXPECT_EQ(out->dropped, 0u);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "failed to read command " + q(c.cmd) + " output from session: " + c.cause);
    // The typed error is found in the chain behind the message, so a caller can act on the status
    // without reading text.
    const ExitError* exit = base::errors::as<ExitError>(out.error());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
  }
}

TEST_F(SshServerTest, OutputBeyondTheBoundIsDroppedAsItArrives) {
  auto client = connect(dir_ / "known_hosts");
  ASSERT_TRUE(client) << client.error().message();
  auto out = Output(Context::background(), *client, "deluge");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, std::string(kMaxRemoteOutput, 'x'));
  // The command writes 6 MiB of x and then the 8 bytes of "the end\n", 6291464 bytes in total, and
  // what exceeds kMaxRemoteOutput has to be counted as dropped.
  EXPECT_EQ(out->dropped, 6u * 1024 * 1024 - kMaxRemoteOutput + std::string("the end\n").size());
  // The command ran to its end, and the connection serves on.
  auto next = Output(Context::background(), *client, testing::kUnitsCommand);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->text, testing::kUnitsOutput);
}

TEST_F(SshServerTest, OutputEndsWithItsContextAndTheConnectionServesOn) {
  auto client = connect(dir_ / "known_hosts");
  ASSERT_TRUE(client) << client.error().message();
  {
    // The sleep command has to outlast both limits in this test: 300 ms by timeout here and 200 ms
    // by cancellation below. Both end a session and must leave the connection usable, which the
    // last command shows.
    base::ScopedTimeout bounded(Context::background(), 300ms);
    auto out = Output(bounded.ctx(), *client, "sleep");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "failed to read command \"sleep\" output from session: context deadline exceeded");
  }
  Context ctx = Context::background().withCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto out = Output(ctx, *client, "sleep");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "failed to read command \"sleep\" output from session: context canceled");

  auto next = Output(Context::background(), *client, testing::kUnitsCommand);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->text, testing::kUnitsOutput);
}

TEST_F(SshServerTest, ClosedClientStartsNoSessionAndClosesOnlyOnce) {
  auto client = connect(dir_ / "known_hosts");
  ASSERT_TRUE(client) << client.error().message();
  // The Client value lives on after Close, so later calls have to notice that it is closed and
  // return an error.
  auto closed = Close(*client);
  ASSERT_TRUE(closed) << closed.error().message();

  auto out = Output(Context::background(), *client, testing::kUnitsCommand);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "failed to start a new SSH session: ssh: client is closed");
  auto again = Close(*client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "failed to close SSH client: ssh: client is closed");
}

}  // namespace
}  // namespace qvex::ssh
