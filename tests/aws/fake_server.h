// A fake HTTP endpoint on 127.0.0.1 for the AWS tests: answers every request through one handler
// and records what it received and when.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvex::aws::testing {

class FakeServer {
 public:
  struct Recorded {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
    std::chrono::steady_clock::time_point at;

    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };
  // Gets the request and its 0-based number.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, int n)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = static_cast<int>(recorded_.size());
        recorded_.push_back(
            {req.method, req.target, req.headers, req.body, std::chrono::steady_clock::now()});
      }
      handler_(req, res, n);
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    server_.Put(".*", serve);
    server_.Delete(".*", serve);
    // One request per connection: an idle kept-alive connection would hold up stop() for the
    // server's keep-alive timeout.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeServer() {
    release();
    server_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }

  // For handlers that must not answer: blocks until the test ends (or release()).
  void hang() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Handler handler_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Recorded> recorded_;
};

}  // namespace qvex::aws::testing
