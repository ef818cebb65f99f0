/*
 * Drives the HTTP client against real servers on the loopback interface and checks what a caller
 * sees: answers, error texts, connection reuse, cancellation, TLS and proxy choice. A test starts
 * a local server on a port the kernel picks, builds its URL from that port, and sends requests
 * through a client with the options under test. The TLS tests first have openssl make throwaway
 * certificates in a temporary directory. The server answers on threads of its own, so whatever its
 * handlers refer to must outlive it.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qvex::base::http {
namespace {

using namespace std::chrono_literals;

// A local server with a few routes, counting the connections it accepts.
class Server {
 public:
  // Takes the base class pointer, so the same routes serve plain HTTP and, given an SSLServer,
  // TLS. Routes and options are all set before the listening thread starts, because handlers are
  // looked up from other threads afterwards.
  explicit Server(std::unique_ptr<httplib::Server> srv) : srv_(std::move(srv)) {
    srv_->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Got", req.get_header_value("X-Test"));
      res.set_content("hello " + req.get_param_value("q"), "text/plain");
    });
    for (const char* m : {"POST", "PUT", "DELETE"}) {
      // Captures the pointer itself, which stays valid after the loop because it points to a
      // string literal. The answer joins method, body and content type with colons, so one
      // comparison in a test covers all three.
      auto h = [m](const httplib::Request& req, httplib::Response& res) {
        res.set_content(
            std::string(m) + ":" + req.body + ":" + req.get_header_value("Content-Type"),
            "text/plain");
      };
      if (std::string(m) == "POST") srv_->Post("/echo", h);
      if (std::string(m) == "PUT") srv_->Put("/echo", h);
      if (std::string(m) == "DELETE") srv_->Delete("/echo", h);
    }
    srv_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"kind\":\"Status\"}", "application/json");
    });
    // Answers after about 10 seconds (200 naps of 50 ms) unless the server is being destroyed.
    // That is far longer than the 100 ms the cancellation test waits, so the request is still open
    // when its context ends.
    srv_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 200 && !stop_; ++i) std::this_thread::sleep_for(50ms);
      res.set_content("late", "text/plain");
    });
    // The server closes a connection after this many requests. It must stay above what a test
    // sends over one connection, at most 10 + 20 in the sharing test, or the client would have to
    // reconnect and its connection count would rise.
    srv_->set_keep_alive_max_count(1000);
    srv_->set_socket_options([this](socket_t sock) {
      ++accepted_;
      httplib::default_socket_options(sock);
    });
    // Binding comes before the thread starts, so the port is known by the time the constructor
    // returns.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server runs: httplib's stop() has no effect on one
    // that is not running yet, and the join in the destructor would then wait without end.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // The order matters: the flag first lets a handler still in /slow leave its loop, then stop()
  // ends the listening, and the join waits for both. Without the flag, a test that abandons a
  // /slow request could take up to 10 seconds to finish.
  ~Server() {
    stop_ = true;
    srv_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  // Written by the destructor while a handler thread may be reading it, hence atomic.
  std::atomic<bool> stop_{false};
};

// A file that cannot be opened gives an empty string rather than an error.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA, a server certificate for 127.0.0.1 and "kubernetes.default", and a client certificate.
class PKI {
 public:
  PKI() {
    const std::string& d = dir_.path();
    // The steps are chained with &&, so the first failure ends the script with a nonzero status.
    // -nodes leaves the keys without a passphrase, which nobody could type during a test. The
    // server certificate gets its names from san.ext, as a subject of CN=server would match
    // neither the address nor the DNS name the clients verify.
    std::string script =
        "cd " + d +
        " && set -e && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
        "  -subj /CN=test-ca 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:kubernetes.default\\n' > san.ext && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=server "
        "  2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
        "  -days 2 -extfile san.ext 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=admin "
        "  2>/dev/null && "
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt "
        "  -days 2 2>/dev/null";
    ok_ = std::system(script.c_str()) == 0;
  }
  // To be checked before the files are used: where openssl is absent or fails, some of them do not
  // exist.
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return dir_ / name; }
  std::string pem(const char* name) const { return readAll(dir_ / name); }

 private:
  testing::TempDir dir_{"qvex-http-pki"};
  bool ok_ = false;
};

TEST(HTTP, MethodsHeadersBodiesAndStatuses) {
  Server s(std::make_unique<httplib::Server>());
  Client c;
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  auto r = c.Do(Context::background(), {"GET", base + "/echo?q=world", {{"X-Test", "yes"}}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  // The server sets X-Got and X-Method; asking in another case shows that header lookup ignores
  // case.
  EXPECT_EQ(r->header("x-got"), "yes");
  EXPECT_EQ(r->header("X-METHOD"), "GET");
  for (const char* m : {"POST", "PUT", "DELETE"}) {
    auto w = c.Do(Context::background(),
                  {m, base + "/echo", {{"Content-Type", "application/json"}}, "{\"a\":1}"});
    ASSERT_TRUE(w) << m;
    EXPECT_EQ(w->body, std::string(m) + ":{\"a\":1}:application/json");
  }
  // An error status is still an answer: the result holds a value, and the body stays readable for
  // the caller.
  auto nf = c.Do(Context::background(), {"GET", base + "/missing", {}, ""});
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "{\"kind\":\"Status\"}");
}

// An answer is kept in memory whole, so its size is bounded: a server that sends without end
// ends the request with an error instead of growing the program without limit.
TEST(HTTP, AnAnswerBodyLargerThanTheBoundIsRefused) {
  Server s(std::make_unique<httplib::Server>());
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  Client c(ClientOptions{.maxResponseBody = 5});
  auto r = c.Do(Context::background(), {"GET", base + "/echo?q=world", {}, ""});  // 11 bytes
  ASSERT_FALSE(r);
  // The URL in the message ends at the path; the query ?q=world is left out.
  EXPECT_EQ(r.error().message(),
            "Get \"" + base + "/echo\": answer body larger than 5 bytes (the most kept in memory)");
  EXPECT_EQ(errors::as<TransportError>(r.error()), nullptr) << "not a transient failure";
  // The bound is inclusive: "hello world" is exactly 11 bytes and passes.
  Client exact(ClientOptions{.maxResponseBody = 11});
  auto ok = exact.Do(Context::background(), {"GET", base + "/echo?q=world", {}, ""});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "hello world");
}

TEST(HTTP, SequentialRequestsShareOneConnection) {
  Server s(std::make_unique<httplib::Server>());
  Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/echo";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.Do(Context::background(), {"GET", url, {}, ""}));
  EXPECT_EQ(c.connectionsOpened(), 1);
  EXPECT_EQ(s.accepted(), 1);
  // Concurrent requests are safe; each gets a connection of its own when needed.
  std::vector<std::thread> threads;
  // Threads add 1 for each success and the main thread compares the sum, 4 threads times 5
  // requests being 20.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        ok += c.Do(Context::background(), {"GET", url, {}, ""}).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  // One connection is left from the sequential part, and each of the 4 threads may need at most
  // one more, which gives 5.
  EXPECT_LE(c.connectionsOpened(), 5);
}

// A pooled handle keeps its connections: a request goes to a handle that has talked to its
// host, even when a handle connected elsewhere was returned to the pool more recently.
TEST(HTTP, ARequestGetsAHandleConnectedToItsHost) {
  // Declared before the servers, so they outlive the handler that uses them by reference. A
  // promise can be set only once, so /wait may be requested only once.
  std::promise<void> bAsked, bRelease;
  std::shared_future<void> released = bRelease.get_future().share();
  auto b = std::make_unique<httplib::Server>();
  b->Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    bAsked.set_value();
    released.wait();
    res.set_content("done", "text/plain");
  });
  Server hostA(std::make_unique<httplib::Server>());
  Server hostB(std::move(b));
  const std::string a = "http://127.0.0.1:" + std::to_string(hostA.port()) + "/echo";
  Client c;

  // B's request holds one handle while A's takes a second; B's comes back last.
  std::thread slow([&] {
    EXPECT_TRUE(
        c.Do(Context::background(),
             {"GET", "http://127.0.0.1:" + std::to_string(hostB.port()) + "/wait", {}, ""}));
  });
  // Once B's handler has been entered, B's request surely occupies its handle, and A's request
  // cannot be given the same one.
  bAsked.get_future().wait();
  ASSERT_TRUE(c.Do(Context::background(), {"GET", a, {}, ""}));
  bRelease.set_value();
  slow.join();

  // Taking the handle returned last would pick B's and open a third connection; a total of 2 shows
  // that A's own was found.
  ASSERT_TRUE(c.Do(Context::background(), {"GET", a, {}, ""}));
  EXPECT_EQ(hostA.accepted(), 1);
  EXPECT_EQ(c.connectionsOpened(), 2);
}

TEST(HTTP, ContextEndsARequestInFlight) {
  Server s(std::make_unique<httplib::Server>());
  Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/slow";
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = c.Do(ctx, {"GET", url, {}, ""});
  // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");

  auto d = c.Do(Context::background().withTimeout(100ms), {"GET", url, {}, ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "context deadline exceeded");
}

TEST(HTTP, ConnectionFailuresAreTransportErrorsWithoutTheQuery) {
  Client c;
  // A port nothing listens on: bind one, then close it.
  int port;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname then
    // reads back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto r = c.Do(
      Context::background(),
      {"GET", "http://127.0.0.1:" + std::to_string(port) + "/x?X-Amz-Signature=secret", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(errors::as<TransportError>(r.error()), nullptr);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(
      r.error().message().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

TEST(HTTP, TLSTrustsOnlyTheGivenAuthority) {
  PKI pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  auto srv = std::make_unique<httplib::SSLServer>(pki.path("server.crt").c_str(),
                                                  pki.path("server.key").c_str());
  Server s(std::move(srv));
  std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/echo?q=tls";

  Client trusting(ClientOptions{.tls = {.caPEM = pki.pem("ca.crt")}});
  auto r = trusting.Do(Context::background(), {"GET", url, {}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello tls");

  Client byFile(ClientOptions{.tls = {.caFile = pki.path("ca.crt")}});
  EXPECT_TRUE(byFile.Do(Context::background(), {"GET", url, {}, ""}));

  // The system's authorities do not know the test CA.
  Client system;
  auto refused = system.Do(Context::background(), {"GET", url, {}, ""});
  ASSERT_FALSE(refused);
  // A failed certificate check is reported as the same type as a refused connection.
  EXPECT_NE(errors::as<TransportError>(refused.error()), nullptr);

  Client insecure(ClientOptions{.tls = {.insecureSkipVerify = true}});
  EXPECT_TRUE(insecure.Do(Context::background(), {"GET", url, {}, ""}));

  // A name other than the URL's host, verified against the certificate.
  Client named(
      ClientOptions{.tls = {.caPEM = pki.pem("ca.crt"), .serverName = "kubernetes.default"}});
  EXPECT_TRUE(named.Do(Context::background(), {"GET", url, {}, ""}));
  // The authority is the right one here, so only the name can be the cause of the failure.
  Client wrongName(
      ClientOptions{.tls = {.caPEM = pki.pem("ca.crt"), .serverName = "other.example"}});
  EXPECT_FALSE(wrongName.Do(Context::background(), {"GET", url, {}, ""}));
}

TEST(HTTP, ClientCertificateAuthentication) {
  PKI pki;
  ASSERT_TRUE(pki.ok());
  // With a client authority as third argument, httplib demands a certificate signed by it during
  // the handshake.
  auto srv = std::make_unique<httplib::SSLServer>(
      pki.path("server.crt").c_str(), pki.path("server.key").c_str(), pki.path("ca.crt").c_str());
  Server s(std::move(srv));
  std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/echo";
  // This client trusts the server, so what fails is the missing client certificate.
  Client anonymous(ClientOptions{.tls = {.caPEM = pki.pem("ca.crt")}});
  EXPECT_FALSE(anonymous.Do(Context::background(), {"GET", url, {}, ""}));
  Client withCert(ClientOptions{.tls = {.caPEM = pki.pem("ca.crt"),
                                        .clientCertPEM = pki.pem("client.crt"),
                                        .clientKeyPEM = pki.pem("client.key")}});
  auto r = withCert.Do(Context::background(), {"GET", url, {}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(HTTP, ProxySettings) {
  Server s(std::make_unique<httplib::Server>());
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/echo";
  // A proxy that does not exist: using it fails, turning proxies off goes straight through.
  testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv noProxyLower("no_proxy", std::nullopt);
  testing::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  Client fromEnv;
  auto viaProxy = fromEnv.Do(Context::background(), {"GET", url, {}, ""});
  Client noProxy(ClientOptions{.proxy = ""});
  auto direct = noProxy.Do(Context::background(), {"GET", url, {}, ""});
  EXPECT_FALSE(viaProxy);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status, 200);
}

TEST(HTTP, MethodWordAsGoWritesIt) {
  EXPECT_EQ(MethodWord("GET"), "Get");
  EXPECT_EQ(MethodWord("PATCH"), "Patch");
  EXPECT_EQ(MethodWord("delete"), "delete");  // only the rest is lowered
  EXPECT_EQ(MethodWord(""), "");
}

TEST(HTTP, URIEncode) {
  // A space becomes %20, not a plus sign, and the slash is encoded too unless the second argument
  // is true.
  EXPECT_EQ(URIEncode("a b/c~d_e.f-g*"), "a%20b%2Fc~d_e.f-g%2A");
  EXPECT_EQ(URIEncode("a b/c", true), "a%20b/c");
  // Encoding works byte by byte: one two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(URIEncode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace qvex::base::http
