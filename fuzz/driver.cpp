// Drives one fuzz target in the LLVMFuzzerTestOneInput form without libFuzzer: replays the target's
// corpus, then feeds it seeded, structure-aware mutations of the corpus for a bounded time. Built
// with the sanitizers, so that a crash, a leak or undefined behaviour ends the run with the input
// that caused it written beside the corpus.
//
//   qvex_fuzz_<target> CORPUS_DIR [--seconds N] [--runs N] [--seed N|daily] [--crash-dir DIR]
//   qvex_fuzz_<target> FILE...        (replays the given inputs only)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define QVEX_FUZZ_HAS_SANITIZER 1
#else
#define QVEX_FUZZ_HAS_SANITIZER 0
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The input being run, kept where the handlers below can write it out: a crash, an uncaught
// exception or a sanitizer report ends the process, and the input that did it must survive.
std::string gCurrent;
std::string gCrashPath;

// Async-signal-safe: only open, write and close.
void saveCurrent() {
  if (gCrashPath.empty()) return;
  int fd = ::open(gCrashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = gCurrent.data();
  std::size_t left = gCurrent.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char kNote[] = "\nfuzz: the input that ended the run was written to ";
  [[maybe_unused]] ssize_t w = ::write(2, kNote, sizeof kNote - 1);
  w = ::write(2, gCrashPath.c_str(), gCrashPath.size());
  w = ::write(2, "\n", 1);
}

void onFatalSignal(int sig) {
  saveCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void installCrashHandlers() {
#if QVEX_FUZZ_HAS_SANITIZER
  // The sanitizers report crashes themselves; run with abort_on_error=1 (as ctest does), every
  // report ends in abort(), which is where the input is saved.
  __sanitizer_set_death_callback(saveCurrent);
  std::signal(SIGABRT, onFatalSignal);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, onFatalSignal);
#endif
}

void run(const std::string& input) {
  gCurrent = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Tokens that the parsers of this project give meaning to; mutations insert and repeat them.
const char* const kTokens[] = {
    "{",          "}",         "[",           "]",     ":",         ",",     "\"",       "'",
    "&a ",        "*a",        "- ",          "\n",    "  ",        "---\n", "? ",       "!!str ",
    "<",          ">",         "</",          "/>",    "<![CDATA[", "]]>",   "&amp;",    "&#x0;",
    "=",          "[profile ", "[default]\n", "\\",    "%",         "%2F",   "%00",      "\t",
    "\r\n",       "null",      "true",        "-1",    "0x",        "1e309", "\xff\xfe", "\xc3",
    "apiVersion", "kind",      "data",        "items", "metadata",  "spec",  "value",    "type",
};

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& corpus)
      : rng_(seed), corpus_(corpus) {}

  std::string mutate(std::string s) {
    int steps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < steps; ++i) s = once(std::move(s));
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

 private:
  static constexpr std::size_t kMaxInput = 1 << 20;

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  const std::string& other() { return corpus_[below(corpus_.size())]; }
  const char* token() { return kTokens[below(std::size(kTokens))]; }

  std::string once(std::string s) {
    std::size_t at = below(s.size() + 1);
    switch (below(10)) {
      case 0:  // flip bits of a byte
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 2: {  // splice: our head, another input's tail
        const std::string& o = other();
        s = s.substr(0, at) + o.substr(below(o.size() + 1));
        break;
      }
      case 3:  // a token of the formats
        s.insert(at, token());
        break;
      case 4: {  // a token repeated many times
        std::string t = token();
        std::size_t n = 1 + below(2000);
        std::string rep;
        for (std::size_t i = 0; i < n && rep.size() < 65536; ++i) rep += t;
        s.insert(at, rep);
        break;
      }
      case 5:  // truncated
        s.resize(at);
        break;
      case 6: {  // deep nesting
        std::size_t depth = 1 + below(5000);
        const char* open[] = {"[", "{\"a\":", "<a>", "- ", "a:\n "};
        const char* close[] = {"]", "}", "</a>", "", ""};
        std::size_t k = below(5);
        std::string head, tail;
        for (std::size_t i = 0; i < depth; ++i) {
          head += open[k];
          tail += close[k];
        }
        s.insert(at, head + tail);
        break;
      }
      case 7: {  // a huge or odd number in place of a digit run
        const char* numbers[] = {"99999999999999999999999999",
                                 "-9223372036854775809",
                                 "1e99999",
                                 "0.000000000000000000000001",
                                 "NaN",
                                 "-0"};
        auto digit = std::find_if(s.begin() + static_cast<std::ptrdiff_t>(at), s.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        auto end = std::find_if(digit, s.end(), [](char c) { return c < '0' || c > '9'; });
        s.replace(digit, end, numbers[below(std::size(numbers))]);
        break;
      }
      case 8: {  // a piece of the input duplicated
        std::size_t len = below(std::min<std::size_t>(s.size() - std::min(at, s.size()), 256) + 1);
        s.insert(at, s.substr(at, len));
        break;
      }
      default: {  // a piece removed
        std::size_t len = below(64);
        s.erase(at, len);
        break;
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string corpusDir, crashDir;
  double seconds = 10;
  long long runs = -1;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value of " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      seconds = std::stod(value());
    } else if (a == "--runs") {
      runs = std::stoll(value());
    } else if (a == "--seed") {
      // "daily": a new seed each day, the same all day, so a finding in CI replays that day with
      // the seed it prints (and for ever from the input it saves).
      std::string v = value();
      seed =
          v == "daily"
              ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::days>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())
              : std::stoull(v);
    } else if (a == "--crash-dir") {
      crashDir = value();
    } else if (fs::is_directory(a)) {
      corpusDir = a;
    } else {
      files.push_back(a);
    }
  }
  if (crashDir.empty()) crashDir = fs::temp_directory_path();
  gCrashPath = (fs::path(crashDir) / ("qvex-fuzz-input-" + std::to_string(::getpid()))).string();
  installCrashHandlers();

  std::vector<std::string> corpus;
  if (!corpusDir.empty()) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(corpusDir)) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) corpus.push_back(slurp(p));
  }
  for (const auto& f : files) corpus.push_back(slurp(f));
  if (corpus.empty()) corpus.push_back("");

  for (const auto& input : corpus) run(input);
  long long executed = static_cast<long long>(corpus.size());
  if (corpusDir.empty()) {
    std::cout << "replayed " << executed << " inputs\n";
    return 0;
  }

  // Before the first mutation: a run that dies still leaves the seed that replays it.
  std::cerr << "mutating with seed " << seed << " (replay: " << argv[0] << " " << corpusDir
            << " --seed " << seed << ")\n";
  Mutator mutator(seed, corpus);
  auto end = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(seconds));
  std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ULL);
  while ((runs < 0 || executed < runs) && std::chrono::steady_clock::now() < end) {
    run(mutator.mutate(corpus[pick() % corpus.size()]));
    ++executed;
  }
  std::cout << "executed " << executed << " inputs (" << corpus.size() << " from the corpus), seed "
            << seed << "\n";
  return 0;
}
