// The SSH client on libssh, driven in non-blocking mode so that every wait ends with the context.
#include "ssh/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "ssh/known_hosts.h"

namespace qvex::ssh {

void SessionDeleter::operator()(ssh_session_struct* session) const {
  // A polite goodbye lets the server end the login at once instead of on a broken pipe.
  if (ssh_is_connected(session)) ssh_disconnect(session);
  ssh_free(session);
}

namespace {

using base::Context;
using base::Error;
using base::Result;

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// The longest a wait on the connection lasts before libssh is called again: it bounds how late
// a deadline is noticed and how long a write that libssh could not finish waits for its turn.
constexpr std::chrono::milliseconds kSlice{50};

// Host-key algorithms of the client's own key that the login may sign with. RSA keys sign with
// SHA-2 only: current OpenSSH servers refuse the SHA-1 "ssh-rsa" signature.
constexpr const char* kPublicKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "rsa-sha2-512,rsa-sha2-256";

// Overwrites a buffer that held private key material before it is released.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// Makes a blocked wait on the connection return when ctx is cancelled: the cancellation writes
// to an eventfd that every wait polls beside the socket. Without an eventfd the waits still end
// within one slice.
class CancelWaker {
 public:
  explicit CancelWaker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0) return;
    int fd = fd_.get();
    registration_ = ctx.onCancel([fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;  // declared first: it must outlive the registration that writes to it
  base::CancelRegistration registration_;
};

// Waits until the connection has something for libssh, ctx is cancelled, ctx's deadline passes,
// or one slice is over.
void waitOnce(const Context& ctx, ssh_session session, const CancelWaker& waker) {
  pollfd fds[2];
  nfds_t n = 0;
  socket_t sock = ssh_get_fd(session);
  if (sock != SSH_INVALID_SOCKET) {
    short events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
    fds[n++] = pollfd{sock, events, 0};
  }
  if (waker.fd() >= 0) fds[n++] = pollfd{waker.fd(), POLLIN, 0};
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  ::poll(fds, n, static_cast<int>(wait.count()));
}

// Calls step until it answers something other than again, waiting on the connection between
// the calls. The context's error when it ends first.
template <class Step>
Result<int> drive(const Context& ctx, ssh_session session, const CancelWaker& waker, int again,
                  Step step) {
  for (;;) {
    if (auto err = ctx.err()) return *err;
    int rc = step();
    if (rc != again) return rc;
    waitOnce(ctx, session, waker);
  }
}

// libssh's description of the session's last failure.
Error lastError(ssh_session session) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return Error("ssh: unknown libssh failure");
  return Error(text);
}

// The private key in content, which must be unencrypted.
Result<KeyPtr> parsePrivateKey(const std::string& content) {
  // With neither a passphrase nor a callback, libssh lets OpenSSL ask for the passphrase of an
  // encrypted PEM key on the terminal. This callback refuses instead and notes that it was asked,
  // which is how a passphrase-protected key is told from a broken one.
  bool passphraseAsked = false;
  auto refuse = [](const char*, char*, size_t, int, int, void* asked) -> int {
    *static_cast<bool*>(asked) = true;
    return -1;
  };
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(content.c_str(), nullptr, refuse, &passphraseAsked, &raw);
  KeyPtr key(raw);
  if (passphraseAsked) return Error("ssh: this private key is passphrase protected");
  if (rc != SSH_OK || !key) {
    if (content.find("-----BEGIN") == std::string::npos) return Error("ssh: no key found");
    return Error("ssh: unsupported or malformed private key");
  }
  switch (ssh_key_type(key.get())) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_RSA:
      return key;
    default:
      return Error(fmt::format("ssh: unsupported private key type {}",
                               base::quote(ssh_key_type_to_char(ssh_key_type(key.get())))));
  }
}

// libssh reads "%d", "%u"... in the known-hosts path as its own placeholders; "%%" is a percent.
std::string escapePercent(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The host as a known-hosts file names it: "host" on port 22, else "[host]:port".
std::string knownHostsName(const std::string& host, int port) {
  if (port == 22) return host;
  return fmt::format("[{}]:{}", host, port);
}

// "SHA256:..." of a public key, as ssh-keygen -l shows it.
std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return "";
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

// Appends line to the known-hosts file, creating its directory (0700) and the file (0600) the
// way OpenSSH keeps them when they do not exist yet.
Result<void> appendKnownHost(const std::string& file, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  auto slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = base::makeDirs(file.substr(0, slash), 0700); !made) return made.error();
  }
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::pathError("open", file, errno);
  // An entry appended to a last line without its line break would spoil both.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::pathError("stat", file, errno);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1)
      return base::pathError("read", file, errno);
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::pathError("write", file, errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  int closed = ::close(fd.release());
  if (closed != 0) return base::pathError("close", file, errno);
  return {};
}

// Checks the server's host key against the known-hosts file, read whole by this program rather
// than by libssh, which took a malformed line or an @revoked one for no entry and let a changed key
// through: a listed host must present a key recorded for it, a revoked key is refused, and a host
// not listed yet is recorded (only then, and only once the whole file was read).
Result<void> verifyHostKey(ssh_session session, const std::string& host, int port,
                           const std::string& knownHostsFile) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return lastError(session);
  KeyPtr serverKey(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(serverKey.get(), &b64) != SSH_OK || b64 == nullptr) {
    return Error("ssh: failed to read the server's host key");
  }
  auto blob = base::decodeBase64(b64);
  ssh_string_free_char(b64);
  if (!blob) return base::wrap("ssh: failed to read the server's host key", blob.error());

  std::string text;
  if (auto content = base::readFile(knownHostsFile)) {
    text = std::move(*content);
  } else if (!std::filesystem::exists(knownHostsFile)) {
    // No file yet: first contact with any host.
  } else {
    return base::wrap(
        fmt::format("ssh: failed to check the host key against {}", base::quote(knownHostsFile)),
        content.error());
  }
  const std::string name = knownHostsName(host, port);
  const char* type = ssh_key_type_to_char(ssh_key_type(serverKey.get()));
  switch (checkKnownHosts(text, name, *blob)) {
    case HostKeyStatus::Known:
      return {};
    case HostKeyStatus::Changed:
      // Another key of the same or of another type is on record: either way the server is not
      // the one the operator has talked to before, and nothing is recorded.
      return Error(fmt::format(
          "ssh: host key mismatch: {} presented the {} key {}, which is not the key recorded for "
          "it in {}",
          name, type, fingerprint(serverKey.get()), base::quote(knownHostsFile)));
    case HostKeyStatus::Revoked:
      return Error(
          fmt::format("ssh: host key revoked: {} presented the {} key {}, which {} marks "
                      "@revoked",
                      name, type, fingerprint(serverKey.get()), base::quote(knownHostsFile)));
    case HostKeyStatus::Unknown:
      break;
  }
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK) return lastError(session);
  std::string line(entry);
  ssh_string_free_char(entry);
  if (auto added = appendKnownHost(knownHostsFile, std::move(line)); !added) {
    return base::wrap("ssh: failed to record the host key", added.error());
  }
  return {};
}

// Sets the options of a new session. Nothing outside the arguments may change how it connects:
// no ssh_config is read, the known-hosts files are named explicitly (libssh would otherwise find
// the home folder in the password database, which is not HOME under sudo, and also consult
// /etc/ssh/ssh_known_hosts).
Result<void> configure(ssh_session session, const std::string& username, const std::string& host,
                       int port, const std::string& knownHostsFile) {
  bool no = false;
  std::string knownHosts = escapePercent(knownHostsFile);
  auto slash = knownHostsFile.rfind('/');
  // libssh derives its default key and config locations from this folder; naming it keeps it
  // from looking the home folder up at all.
  std::string sshDir =
      escapePercent(slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".")
                                                             : knownHostsFile.substr(0, slash));
  struct Option {
    ssh_options_e option;
    const void* value;
  };
  const Option options[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no},
      {SSH_OPTIONS_HOST, host.c_str()},
      {SSH_OPTIONS_PORT, &port},
      {SSH_OPTIONS_USER, username.c_str()},
      {SSH_OPTIONS_SSH_DIR, sshDir.c_str()},
      {SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes},
  };
  for (const Option& o : options) {
    if (ssh_options_set(session, o.option, o.value) != SSH_OK) return lastError(session);
  }
  ssh_set_blocking(session, 0);
  return {};
}

// Connects, checks the host key and logs in, all within ctx.
Result<SessionPtr> dial(const Context& ctx, const std::string& username, ssh_key key,
                        const std::string& host, int port, const std::string& knownHostsFile) {
  SessionPtr session(ssh_new());
  if (!session) return Error("ssh: failed to allocate a session");
  ssh_session s = session.get();
  if (auto ok = configure(s, username, host, port, knownHostsFile); !ok) return ok.error();

  CancelWaker waker(ctx);
  // The TCP connection and the handshake proceed in steps between waits that end with ctx. Only
  // a host name's lookup inside libssh is unbounded; the program dials an address.
  auto connected = drive(ctx, s, waker, SSH_AGAIN, [&] { return ssh_connect(s); });
  if (!connected) return connected.error();
  if (*connected != SSH_OK) return lastError(s);

  if (auto verified = verifyHostKey(s, host, port, knownHostsFile); !verified) {
    return verified.error();
  }

  auto auth = drive(ctx, s, waker, SSH_AUTH_AGAIN,
                    [&] { return ssh_userauth_publickey(s, username.c_str(), key); });
  if (!auth) return auth.error();
  switch (*auth) {
    case SSH_AUTH_SUCCESS:
      return session;
    case SSH_AUTH_DENIED:
      return Error(fmt::format("ssh: unable to authenticate as {}: the server refused the key",
                               base::quote(username)));
    case SSH_AUTH_PARTIAL:
      return Error(fmt::format(
          "ssh: unable to authenticate as {}: the server wants more than the public key",
          base::quote(username)));
    default:
      return lastError(s);
  }
}

// Records an exit signal, which libssh does not keep for the caller.
struct ExitSignal {
  std::optional<std::string> name;
};

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<ExitSignal*>(userdata)->name = signal ? signal : "";
}

// Keeps callbacks registered on a channel for one scope: libssh may keep a freed channel until
// the server closes it, and must not call back into a frame that is gone.
class ChannelCallbacks {
 public:
  ChannelCallbacks(ssh_channel channel, ssh_channel_callbacks callbacks)
      : channel_(channel), callbacks_(callbacks) {
    ssh_set_channel_callbacks(channel_, callbacks_);
  }
  ~ChannelCallbacks() { ssh_remove_channel_callbacks(channel_, callbacks_); }
  ChannelCallbacks(const ChannelCallbacks&) = delete;
  ChannelCallbacks& operator=(const ChannelCallbacks&) = delete;

 private:
  ssh_channel channel_;
  ssh_channel_callbacks callbacks_;
};

// Reads the command's output until it has ended and says how it ended.
Result<CommandOutput> collect(const Context& ctx, ssh_session session, ssh_channel channel,
                              const CancelWaker& waker, const ExitSignal& signal) {
  CommandOutput out;
  char buf[16 * 1024];
  for (;;) {
    if (auto err = ctx.err()) return *err;
    bool progressed = false;
    if (!ssh_channel_is_eof(channel)) {
      // Standard error is read too, only to be dropped: left unread it would fill the channel's
      // window and stall the command.
      for (int isStderr : {0, 1}) {
        int n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, isStderr);
        // A server may close the channel without an end-of-file first: that ends the reading,
        // and the status (or its absence) below tells how the command ended.
        if (n == SSH_ERROR && ssh_channel_is_closed(channel)) break;
        if (n == SSH_ERROR) return lastError(session);
        if (n > 0) {
          progressed = true;
          if (isStderr) continue;
          std::size_t room = kMaxRemoteOutput - out.text.size();
          std::size_t kept = std::min(room, static_cast<std::size_t>(n));
          out.text.append(buf, kept);
          out.dropped += static_cast<std::size_t>(n) - kept;
        }
      }
    }
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
      // Processes what has arrived and answers the status once the server has sent it.
      int status = ssh_channel_get_exit_status(channel);
      if (signal.name) {
        return Error(fmt::format("Process exited with status 128 from signal {}", *signal.name),
                     ExitError{128, *signal.name});
      }
      if (status == 0) return out;
      if (status > 0) {
        return Error(fmt::format("Process exited with status {}", status), ExitError{status, ""});
      }
      if (ssh_channel_is_closed(channel)) {
        return Error("ssh: remote command exited without exit status or exit signal");
      }
    }
    if (!progressed) waitOnce(ctx, session, waker);
  }
}

}  // namespace

Result<Client> InitClient(const Context& ctx, const std::string& username,
                          const std::string& privateKeyFile, const std::string& host, int port,
                          std::chrono::nanoseconds timeout, const std::string& knownHostsFile) {
  auto content = base::readFile(privateKeyFile);
  if (!content) {
    return base::wrap(
        fmt::format("failed to read private key file {}", base::quote(privateKeyFile)),
        content.error());
  }
  auto key = parsePrivateKey(*content);
  wipe(*content);
  if (!key) {
    return base::wrap(
        fmt::format("failed to parse private key file {}", base::quote(privateKeyFile)),
        key.error());
  }

  std::string address = fmt::format("{}:{}", host, port);
  std::optional<base::ScopedTimeout> bounded;
  if (timeout > std::chrono::nanoseconds::zero()) bounded.emplace(ctx, timeout);
  auto session =
      dial(bounded ? bounded->ctx() : ctx, username, key->get(), host, port, knownHostsFile);
  if (!session) {
    // Kept text, see docs/kept-texts.md.
    return base::wrap(fmt::format("failed to dail to {}", base::quote(address)), session.error());
  }
  return Client{std::move(address), std::move(*session)};
}

Result<CommandOutput> Output(const Context& ctx, Client& client, const std::string& cmd) {
  constexpr std::string_view kStartFailed = "failed to start a new SSH session";
  if (!client.session) return base::wrap(kStartFailed, Error("ssh: client is closed"));
  ssh_session s = client.session.get();
  CancelWaker waker(ctx);

  ExitSignal signal;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &signal;
  callbacks.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&callbacks);

  ChannelPtr channel(ssh_channel_new(s));
  if (!channel) return base::wrap(kStartFailed, lastError(s));
  ssh_channel ch = channel.get();
  auto opened = drive(ctx, s, waker, SSH_AGAIN, [&] { return ssh_channel_open_session(ch); });
  if (!opened) return base::wrap(kStartFailed, opened.error());
  if (*opened != SSH_OK) return base::wrap(kStartFailed, lastError(s));
  ChannelCallbacks registered(ch, &callbacks);

  auto fail = [&](const Error& err) {
    return base::wrap(
        fmt::format("failed to read command {} output from session", base::quote(cmd)), err);
  };
  auto started =
      drive(ctx, s, waker, SSH_AGAIN, [&] { return ssh_channel_request_exec(ch, cmd.c_str()); });
  if (!started) return fail(started.error());
  if (*started != SSH_OK) return fail(lastError(s));
  auto out = collect(ctx, s, ch, waker, signal);
  if (!out) return fail(out.error());
  if (!ssh_channel_is_closed(ch)) ssh_channel_close(ch);
  return out;
}

Result<void> Close(Client& client) {
  if (!client.session)
    return base::wrap("failed to close SSH client", Error("ssh: client is closed"));
  client.session.reset();
  return {};
}

}  // namespace qvex::ssh
