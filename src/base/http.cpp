// The HTTP layer on libcurl: one easy handle per concurrent request, kept in a pool with its
// connections, each driven through a multi handle so that a cancelled context wakes it at once.
// The handles share one DNS cache and one TLS session cache, so a second connection to a host
// skips the lookup and resumes the session instead of a full handshake.
#include "base/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "base/curl_api.h"
#include "base/strings.h"

namespace qvex::base::http {

namespace {

// The URL as error texts may show it: scheme, host and path. The query can carry signatures and
// tokens (presigned URLs), so it is never shown.
std::string redactedURL(std::string_view url) {
  std::size_t q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

struct Handle {
  const CurlAPI& api;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The origins (scheme, host, port) the handle has talked to: its multi handle may still hold
  // an open connection to each.
  std::vector<std::string> origins;
  explicit Handle(const CurlAPI& a) : api(a), easy(a.easy_init()), multi(a.multi_init()) {}
  ~Handle() {
    if (easy) api.easy_cleanup(easy);
    if (multi) api.multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Frees a curl list with the loaded library's function.
struct SlistFree {
  const CurlAPI* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appends line to list. On allocation failure curl leaves the list as it was, and so does this.
void append(const CurlAPI& api, Slist& list, const char* line) {
  if (curl_slist* head = api.slist_append(list.get(), line)) {
    (void)list.release();  // head is the same list, grown (or a new one when it was empty)
    list.reset(head);
  }
}

// One request's transfer: the answer being collected and everything the easy handle points into
// while it runs, so it must stay in place until the handle has let go of it.
struct Transfer {
  explicit Transfer(const CurlAPI& api)
      : headers(nullptr, SlistFree{&api}), connectTo(nullptr, SlistFree{&api}) {}
  Response response;
  std::size_t maxBody = kMaxResponseBody;
  bool bodyTooLarge = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers;
  Slist connectTo;
};

// How the transfer loop ended: curl's result, or the context's error when it ended first.
struct Outcome {
  CURLcode code = CURLE_OK;
  std::optional<Error> ctxErr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string& body = t->response.body;
  if (size * n > t->maxBody - std::min(t->maxBody, body.size())) {
    t->bodyTooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block (after a 100 Continue or a redirect): only the last one counts.
    t->response.headers.clear();
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Host and port of an http(s) URL, and where the host sits in it.
struct Authority {
  std::size_t hostStart = 0, hostEnd = 0;
  std::string host;
  std::string port;
};

std::optional<Authority> parseAuthority(const std::string& url);

// The origin of url, "scheme://host:port": requests to one origin can share a connection.
std::string originOf(const std::string& url) {
  auto a = parseAuthority(url);
  if (!a) return url;
  return url.substr(0, url.find("://") + 3) + a->host + ":" + a->port;
}

std::optional<Authority> parseAuthority(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  Authority a;
  a.hostStart = scheme + 3;
  std::size_t end = url.find_first_of("/?#", a.hostStart);
  if (end == std::string::npos) end = url.size();
  std::string_view auth(url.data() + a.hostStart, end - a.hostStart);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    a.hostStart += at + 1;
    auth.remove_prefix(at + 1);
  }
  std::size_t colon = auth.rfind(':');
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    colon = close != std::string_view::npos && close + 1 < auth.size() ? close + 1
                                                                       : std::string_view::npos;
  }
  a.host = std::string(auth.substr(0, colon));
  a.port = colon == std::string_view::npos ? (url.rfind("https", 0) == 0 ? "443" : "80")
                                           : std::string(auth.substr(colon + 1));
  a.hostEnd = a.hostStart + a.host.size();
  return a;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// The DNS and TLS session caches every handle of a client uses; curl calls back to lock them.
struct SharedCaches {
  const CurlAPI* api = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~SharedCaches() {
    if (share) api->share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedCaches*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedCaches*>(user)->locks[data].unlock();
  }

  // Without a share handle every handle keeps caches of its own, which works, only slower.
  void init(const CurlAPI& a) {
    api = &a;
    share = a.share_init();
    if (!share) return;
    a.share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    a.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    a.share_setopt(share, CURLSHOPT_USERDATA, this);
    a.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    a.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
};

struct Client::Impl {
  ClientOptions options;
  // Declared before the handles: they are cleaned up first, and the caches after them.
  SharedCaches caches;
  std::once_flag cachesMade;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  std::atomic<long> connections{0};

  // An idle handle that has talked to origin, the most recently used first, else a new one: a
  // handle that talked to another host would have to connect (and handshake) anyway.
  std::unique_ptr<Handle> take(const CurlAPI& api, const std::string& origin) {
    std::call_once(cachesMade, [&] { caches.init(api); });
    {
      std::lock_guard lock(mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        const auto& known = (*it)->origins;
        if (std::find(known.begin(), known.end(), origin) == known.end()) continue;
        auto h = std::move(*it);
        idle.erase(std::next(it).base());
        return h;
      }
    }
    return std::make_unique<Handle>(api);
  }

  void give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(h));
  }

  void setUp(const CurlAPI& api, CURL* easy, const Request& request, Transfer& t) const;
  Outcome perform(const Context& ctx, const CurlAPI& api, const Handle& h,
                  std::optional<Context::Clock::time_point> deadline) const;
  Result<Response> collect(const Context& ctx, const CurlAPI& api, std::unique_ptr<Handle> h,
                           const Request& request, Transfer& t, Outcome outcome);
};

// Configures the easy handle for request: URL and connection, method and body, headers, TLS and
// proxy. What curl keeps pointers to lives in t (or in request and options, which outlive it).
void Client::Impl::setUp(const CurlAPI& api, CURL* easy, const Request& request,
                         Transfer& t) const {
  api.easy_reset(easy);
  if (caches.share) api.easy_setopt(easy, CURLOPT_SHARE, caches.share);
  const ClientOptions& opt = options;
  std::string url = request.url;
  if (!opt.tls.serverName.empty()) {
    // Verify (and send SNI for) the configured name while connecting to the URL's address.
    if (auto a = parseAuthority(url)) {
      std::string connectTo =
          fmt::format("{}:{}:{}:{}", opt.tls.serverName, a->port, a->host, a->port);
      url.replace(a->hostStart, a->hostEnd - a->hostStart, opt.tls.serverName);
      append(api, t.connectTo, connectTo.c_str());
    }
  }

  api.easy_setopt(easy, CURLOPT_URL, url.c_str());
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_USERAGENT, "qvex-setup");
  api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
  if (t.connectTo) api.easy_setopt(easy, CURLOPT_CONNECT_TO, t.connectTo.get());

  if (request.method == "GET" && request.body.empty()) {
    api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(request.body.size()));
    api.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  for (const auto& [k, v] : request.headers) append(api, t.headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip, and no default content type on bodies.
  append(api, t.headers, "Expect:");
  bool hasContentType = false;
  for (const auto& [k, v] : request.headers) hasContentType |= base::EqualFold(k, "Content-Type");
  if (!hasContentType) append(api, t.headers, "Content-Type:");
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());

  // curl copies the blob structs; with CURL_BLOB_NOCOPY it points into options, which outlive
  // the transfer.
  const TLSOptions& tls = opt.tls;
  curl_blob ca{const_cast<char*>(tls.caPEM.data()), tls.caPEM.size(), CURL_BLOB_NOCOPY};
  curl_blob cert{const_cast<char*>(tls.clientCertPEM.data()), tls.clientCertPEM.size(),
                 CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(tls.clientKeyPEM.data()), tls.clientKeyPEM.size(),
                CURL_BLOB_NOCOPY};
  if (!tls.caPEM.empty()) {
    api.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    api.easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!tls.caFile.empty()) {
    api.easy_setopt(easy, CURLOPT_CAINFO, tls.caFile.c_str());
    api.easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!tls.clientCertPEM.empty()) {
    api.easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    api.easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.clientKeyPEM.empty()) {
    api.easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    api.easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.insecureSkipVerify) {
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (opt.proxy) {
    api.easy_setopt(easy, CURLOPT_PROXY, opt.proxy->c_str());
    if (opt.proxy->empty()) api.easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
}

// Drives the transfer until it is done or the context ends; a cancelled context wakes it at once.
Outcome Client::Impl::perform(const Context& ctx, const CurlAPI& api, const Handle& h,
                              std::optional<Context::Clock::time_point> deadline) const {
  CURL* easy = h.easy;
  CURLM* multi = h.multi;
  api.multi_add_handle(multi, easy);
  CancelRegistration wake = ctx.onCancel([&api, multi] { api.multi_wakeup(multi); });
  Outcome out;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = api.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = api.multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        out.code = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if ((out.ctxErr = ctx.err())) break;
    int timeoutMs = 1000;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      timeoutMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
    }
    api.multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
  }
  wake = CancelRegistration();
  api.multi_remove_handle(multi, easy);
  return out;
}

// Takes what the transfer left on the handle, returns the handle to the pool and turns the
// outcome into the answer or the error.
Result<Response> Client::Impl::collect(const Context& ctx, const CurlAPI& api,
                                       std::unique_ptr<Handle> h, const Request& request,
                                       Transfer& t, Outcome outcome) {
  CURL* easy = h->easy;
  long newConnections = 0;
  api.easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
  connections += newConnections;
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Drop pointers into this call's buffers before the handle goes back to the pool.
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  give(std::move(h));

  if (outcome.ctxErr) return *outcome.ctxErr;
  CURLcode code = outcome.code;
  if (t.bodyTooLarge) {
    return Error(fmt::format("{} \"{}\": answer body larger than {} (the most kept in memory)",
                             MethodWord(request.method), redactedURL(request.url),
                             SizeText(t.maxBody)));
  }
  if (code != CURLE_OK) {
    // A timeout that is the context's deadline reads as the context's error.
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (auto e = ctx.err()) return *e;
    }
    std::string detail = t.errbuf[0] ? t.errbuf : api.easy_strerror(code);
    bool certificate = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                       code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_ISSUER_ERROR ||
                       code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    const std::string shownURL =
        fmt::format("{} \"{}\"", MethodWord(request.method), redactedURL(request.url));
    return Error(
        fmt::format("{}: {}", shownURL, detail),
        TransportError{static_cast<int>(code), code == CURLE_OPERATION_TIMEDOUT, certificate});
  }
  return std::move(t.response);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Client::~Client() = default;

long Client::connectionsOpened() const { return impl_->connections.load(); }

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  if (auto e = ctx.err()) return *e;
  auto loaded = LoadCurl();
  if (!loaded) return loaded.error();
  const CurlAPI& api = **loaded;
  const std::string origin = originOf(request.url);
  std::unique_ptr<Handle> h = impl_->take(api, origin);
  if (!h->easy || !h->multi) return Error("http: cannot create a transfer handle");
  if (std::find(h->origins.begin(), h->origins.end(), origin) == h->origins.end()) {
    h->origins.push_back(origin);
  }

  Transfer t(api);
  t.maxBody = impl_->options.maxResponseBody;
  impl_->setUp(api, h->easy, request, t);

  auto deadline = ctx.deadline();
  if (deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left.count() <= 0) {
      impl_->give(std::move(h));
      return ErrDeadlineExceeded;
    }
    // Only a backstop: perform ends the transfer when the deadline passes, so that the error is
    // the context's.
    api.easy_setopt(h->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()) + 1000);
  }

  Outcome outcome = impl_->perform(ctx, api, *h, deadline);
  return impl_->collect(ctx, api, std::move(h), request, t, std::move(outcome));
}

std::string MethodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    out +=
        static_cast<char>(i == 0 ? method[i] : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

std::string URIEncode(std::string_view s, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qvex::base::http
