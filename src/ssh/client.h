// The SSH client to the management server: public-key login, host keys checked against the
// operator's known-hosts file, one session per remote command.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

// libssh's handle, declared here so that users of the client need not see libssh's headers.
struct ssh_session_struct;

namespace qvex::ssh {

// Frees a libssh session, saying goodbye to the server first when it is still connected.
struct SessionDeleter {
  void operator()(ssh_session_struct* session) const;
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// One open, authenticated connection. Move-only: it owns the connection, which ends with Close
// or when the value goes.
struct Client {
  std::string address;  // "host:port" as dialled
  SessionPtr session;   // null once closed
};

// How a remote command ended when that was not with status 0: the typed detail of Output's
// error, reachable with base::errors::as<ExitError>.
struct ExitError {
  int status = -1;     // the exit status; 128 when a signal ended the command
  std::string signal;  // the signal's name without "SIG" ("KILL"), empty for a plain exit
};

// Connects to host:port, checks the server's host key against knownHostsFile (appending it on
// first contact) and logs in as username with the unencrypted private key in privateKeyFile
// (PEM or OpenSSH format; ed25519, ECDSA or RSA). No other way of logging in is tried, no agent
// is asked, no passphrase is ever prompted for, and no ssh_config is read. The TCP connection,
// the handshake and the login together end at timeout (zero or less: no limit of their own) or
// earlier with ctx.
base::Result<Client> InitClient(const base::Context& ctx, const std::string& username,
                                const std::string& privateKeyFile, const std::string& host,
                                int port, std::chrono::nanoseconds timeout,
                                const std::string& knownHostsFile);

// The most of a remote command's standard output that is kept: far above the status listings the
// program asks for, and the bound on memory when a server floods its output.
inline constexpr std::size_t kMaxRemoteOutput = 4 * 1024 * 1024;

// What a remote command wrote to standard output: its first kMaxRemoteOutput bytes, and how many
// more arrived and were dropped.
struct CommandOutput {
  std::string text;
  std::size_t dropped = 0;
};

// Runs cmd in a new session of client and returns what it wrote to standard output; its
// standard error is read and dropped, and so is standard output beyond kMaxRemoteOutput (as it
// arrives: the command is not stopped for it). A command that ends with a non-zero status (or a
// signal) is an error carrying ExitError. Ends early with ctx.
base::Result<CommandOutput> Output(const base::Context& ctx, Client& client,
                                   const std::string& cmd);

// Ends the connection. Closing a client that is already closed is an error.
base::Result<void> Close(Client& client);

}  // namespace qvex::ssh
