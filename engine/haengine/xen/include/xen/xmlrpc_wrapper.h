// Carries XML-RPC requests to one Xen host and brings the answers back: one
// HTTP POST to the host's root path per call, over TLS when asked, the chain
// and the host name verified against the system's authorities and this host
// root's "tls/xen_ca.pem". Plain HTTP goes to loopback only, unless the
// setting XenAllowPlainHttp allows it (the password then travels in clear).
//
//   xmlrpc_wrapper_c w(u"xen1", 443, true);
//   utl_stream_c answer;
//   if (!w.post(request, answer)) log(answer.c_str());   // "error code is 12045"
//
// A failure replaces the answer text by "error code is <n>": n is the number
// a Windows HTTP client gives (12007 name not resolved, 12029 connection
// refused, 12002 time-out, 12045 a chain that does not verify, 12038 a
// certificate for another name, 12030 the connection closed mid-answer, 12157
// plain HTTP refused), or the HTTP status when it is not 200. The answer is
// capped at 16 MiB and waited for at most XenReceiveTimeout seconds (300).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "utl/stream.h"

namespace plat {
class http_request_c;
}

class xmlrpc_wrapper_c {
 public:
  static constexpr size_t answer_cap = 16u << 20;

  xmlrpc_wrapper_c(const std::u16string& host, int32_t port, bool tls);
  virtual ~xmlrpc_wrapper_c();
  xmlrpc_wrapper_c(const xmlrpc_wrapper_c&) = delete;
  xmlrpc_wrapper_c& operator=(const xmlrpc_wrapper_c&) = delete;

  // Sends the request text as it stands; the body of a 200 answer appended
  // to answer. False, with answer replaced by the failure text, otherwise.
  bool post(const char* request, utl_stream_c& answer);
  // Closes a copy of the open request and posts it.
  bool post_request(const utl_stream_c& open_request, utl_stream_c& answer);

  const std::string& url() const { return _url; }

 private:
  bool _plain_allowed() const;
  bool _loopback() const;

  std::string _host;
  int32_t _port;
  bool _tls;
  std::string _url;
  std::unique_ptr<plat::http_request_c> _request;
};
