// libcurl, loaded on first use.
#include "base/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace qvex::base {

namespace {

// Fills one static table of libcurl entry points with dlopen and dlsym, and hands out a pointer to
// it. LoadCurl is the way in: its first call runs load(), which opens the library, resolves each
// function through resolve() and then initialises libcurl globally. Whatever load() returned,
// table or error, is kept and given to later callers.
template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

Result<const CurlAPI*> load() {
  // The soname of the libcurl the program was built against (ABI 4); never a path from outside.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Error(std::string("cannot load libcurl: ") + (why ? why : "unknown error"));
  }
  // Static, so the pointer returned below stays valid for the rest of the process; the library
  // handle is never closed for the same reason.
  static CurlAPI api;
  // The chain stops at the first name that does not resolve, leaving later members null, so the
  // table is handed out only when the whole chain succeeds.
  bool ok = resolve(lib, "curl_global_init", api.global_init) &&
            resolve(lib, "curl_easy_init", api.easy_init) &&
            resolve(lib, "curl_easy_cleanup", api.easy_cleanup) &&
            resolve(lib, "curl_easy_reset", api.easy_reset) &&
            resolve(lib, "curl_easy_setopt", api.easy_setopt) &&
            resolve(lib, "curl_easy_getinfo", api.easy_getinfo) &&
            resolve(lib, "curl_easy_strerror", api.easy_strerror) &&
            resolve(lib, "curl_multi_init", api.multi_init) &&
            resolve(lib, "curl_multi_cleanup", api.multi_cleanup) &&
            resolve(lib, "curl_multi_add_handle", api.multi_add_handle) &&
            resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
            resolve(lib, "curl_multi_perform", api.multi_perform) &&
            resolve(lib, "curl_multi_poll", api.multi_poll) &&
            resolve(lib, "curl_multi_wakeup", api.multi_wakeup) &&
            resolve(lib, "curl_multi_info_read", api.multi_info_read) &&
            resolve(lib, "curl_slist_append", api.slist_append) &&
            resolve(lib, "curl_slist_free_all", api.slist_free_all) &&
            resolve(lib, "curl_share_init", api.share_init) &&
            resolve(lib, "curl_share_setopt", api.share_setopt) &&
            resolve(lib, "curl_share_cleanup", api.share_cleanup);
  if (!ok) return Error("cannot load libcurl: the library lacks functions this program needs");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error("cannot load libcurl: global initialisation failed");
  }
  return &api;
}

}  // namespace

Result<const CurlAPI*> LoadCurl() {
  static std::once_flag once;
  static std::optional<Result<const CurlAPI*>> loaded;
  // Threads that arrive during the first call wait here until it ends. A failure is kept too, so a
  // later call does not try again.
  std::call_once(once, [] { loaded.emplace(load()); });
  return *loaded;
}

}  // namespace qvex::base
