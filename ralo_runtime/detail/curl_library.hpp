#pragma once

#include <curl/curl.h>

namespace ralo_runtime::detail {

// The libcurl entry points the HTTP driver uses. libcurl and the two dozen
// libraries it pulls in (TLS stacks, Kerberos, LDAP, ...) are loaded on the
// first HTTP request instead of when the engine is loaded: most of a short
// process's start-up went into mapping and relocating them.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
    // libidn2's conversion of a host name to its ASCII form, as libcurl
    // makes it before it connects (in the process's locale); null when
    // libcurl was built without it, and then names are used as written.
    int (*idn2_lookup_ul)(const char* src, char** lookupname, int flags) = nullptr;
    void (*idn2_free)(void* ptr) = nullptr;
};

// Loads libcurl once per process and returns its entry points; throws
// ralo_runtime::Error when the library or one of them is missing (a later
// call tries again).
const CurlLibrary& curl_library();

}  // namespace ralo_runtime::detail
