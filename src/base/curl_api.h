// libcurl, loaded when the first HTTP client is made rather than when the program starts.
//
// libcurl brings some thirty shared libraries with it (TLS, Kerberos, LDAP, IDN, ...), and
// resolving their symbols at start-up costs most of the start-up time of commands that never
// send a request (version, help, argument errors). Loading it on first use keeps those instant.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace qvex::base {

struct CurlAPI {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
};

// The loaded and globally initialised library (loaded once; thread-safe), or why it cannot be.
Result<const CurlAPI*> LoadCurl();

}  // namespace qvex::base
