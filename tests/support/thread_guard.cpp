// Keeps the ctest label "concurrent" true: the ThreadSanitizer build runs exactly the tests that
// carry it, so a test that starts a thread without it would never be checked for races.
//
// pthread_create is wrapped to count the threads the process starts (std::thread, cpp-httplib's
// servers and libcurl's resolver all go through it). ctest runs the tests outside the concurrent
// list with QVEX_TEST_NO_THREADS=1; such a test that started a thread fails with a message that
// names the list. QVEX_TEST_THREAD_REPORT=FILE appends the name of every test that started one,
// to draw the list up. The sanitizers wrap pthread_create themselves: under them nothing is
// counted (the normal build does the check).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace {

std::atomic<long> threadsStarted{0};

}  // namespace

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int rc = real(thread, attr, start, arg);
  if (rc == 0) threadsStarted.fetch_add(1, std::memory_order_relaxed);
  return rc;
}
#endif

namespace {

// Threads started in a suite's set-up count for the test that ran first, which under ctest (one
// test per process) is the test that needed them.
class ThreadGuard : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    long now = threadsStarted.load(std::memory_order_relaxed);
    long started = now - seen_;
    seen_ = now;
    if (started == 0) return;
    std::string name = std::string(test.test_suite_name()) + "." + test.name();
    if (const char* report = std::getenv("QVEX_TEST_THREAD_REPORT"); report && *report) {
      std::ofstream(report, std::ios::app) << name << "\n";
    }
    if (const char* none = std::getenv("QVEX_TEST_NO_THREADS"); none && *none == '1') {
      ADD_FAILURE() << name << " started " << started
                    << " thread(s) but is not labelled concurrent: add it to the concurrent "
                       "filters in CMakeLists.txt, so that the ThreadSanitizer build runs it";
    }
  }
  long seen_ = 0;
};

// Installed before main: a failure raised in OnTestEnd must reach the listener that prints the
// result, so the guard goes in front of the default printer.
const bool installed = [] {
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new ThreadGuard);
  if (printer != nullptr) listeners.Append(printer);
  return true;
}();

}  // namespace
