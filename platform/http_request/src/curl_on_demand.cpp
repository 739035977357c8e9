// The libcurl calls of the HTTP requests reach the library through these
// stand-ins, which load it on the first call: a process that makes no request
// never maps libcurl nor what it pulls in (GnuTLS, Kerberos, LDAP, the shared
// OpenSSL, SSH, ...), some 6 MiB of resident pages of every engine. A library
// that cannot be loaded reads as a request that cannot start.
//
// The option calls take one argument whose type the option's number range
// gives (libcurl's own rule): it is read as that type and passed on.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& curl_library() {
  static plat::library_on_demand_c library(HA_LIBCURL_LIBRARY);
  return library;
}

#define HA_CURL(name) static auto* const call = curl_library().function<decltype(::name)>(#name)

using any_function_t = void (*)();

}  // namespace

// The option and information names are enumerations, which the compiler
// warns of before va_start; libcurl's own definitions take them the same way.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) {
  HA_CURL(curl_global_init);
  return call ? call(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init(void) {
  HA_CURL(curl_easy_init);
  return call ? call() : nullptr;
}
void curl_easy_cleanup(CURL* curl) {
  HA_CURL(curl_easy_cleanup);
  if (call) call(curl);
}
void curl_easy_reset(CURL* curl) {
  HA_CURL(curl_easy_reset);
  if (call) call(curl);
}
CURLcode curl_easy_perform(CURL* curl) {
  HA_CURL(curl_easy_perform);
  return call ? call(curl) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  HA_CURL(curl_easy_strerror);
  return call ? call(code) : "libcurl cannot be loaded";
}
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  HA_CURL(curl_easy_setopt);
  if (!call) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = call(curl, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = call(curl, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = call(curl, option, va_arg(args, any_function_t));
  else if (option < CURLOPTTYPE_BLOB)
    rc = call(curl, option, va_arg(args, curl_off_t));
  else
    rc = call(curl, option, va_arg(args, void*));
  va_end(args);
  return rc;
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  HA_CURL(curl_easy_getinfo);
  if (!call) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Every kind of information is written through a pointer.
  const CURLcode rc = call(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  HA_CURL(curl_slist_append);
  return call ? call(list, text) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  HA_CURL(curl_slist_free_all);
  if (call) call(list);
}

}  // extern "C"
