// The XML-RPC transport over the project's HTTP request object.
#include "xen/xmlrpc_wrapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "http_request/http_request.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "xen/xmlrpc.h"

namespace {

// The numbers a Windows HTTP client reports for these failures.
constexpr uint32_t err_timeout = 12002;
constexpr uint32_t err_name_not_resolved = 12007;
constexpr uint32_t err_connection_refused = 12029;
constexpr uint32_t err_connection_reset = 12030;
constexpr uint32_t err_cert_name_invalid = 12038;
constexpr uint32_t err_invalid_ca = 12045;
constexpr uint32_t err_invalid_response = 12152;
constexpr uint32_t err_security_channel = 12157;

uint32_t error_number(plat::http_request_c::failure_t f) {
  using r = plat::http_request_c;
  switch (f) {
    case r::failure_resolve:
      return err_name_not_resolved;
    case r::failure_connect:
      return err_connection_refused;
    case r::failure_timeout:
      return err_timeout;
    case r::failure_chain:
      return err_invalid_ca;
    case r::failure_name:
      return err_cert_name_invalid;
    case r::failure_closed:
    case r::failure_cap:
      return err_connection_reset;
    default:
      return err_invalid_response;
  }
}

void set_failure(utl_stream_c& answer, uint32_t number) {
  answer << char(1);
  answer << "error code is " << number;
}

}  // namespace

xmlrpc_wrapper_c::xmlrpc_wrapper_c(const std::u16string& host, int32_t port, bool tls)
    : _host(xen_to_utf8(host)), _port(port), _tls(tls), _request(std::make_unique<plat::http_request_c>()) {
  ZKTR_ENTRY("xmlrpc_wrapper_c::xmlrpc_wrapper_c");
  const std::string name = _host.find(':') != std::string::npos ? "[" + _host + "]" : _host;
  // The port goes to the request apart (0: the scheme's).
  _url = std::string(_tls ? "https://" : "http://") + name + "/";
  if (!_tls && !_loopback() && _plain_allowed())
    ZKTR_PRINT(TR_WARNING, "XenAPI host %s over plain HTTP: the password travels in clear\n", _host.c_str());
}

xmlrpc_wrapper_c::~xmlrpc_wrapper_c() = default;

bool xmlrpc_wrapper_c::_plain_allowed() const { return _loopback() || cfg_get_bool("XenAllowPlainHttp", false); }

bool xmlrpc_wrapper_c::_loopback() const {
  unsigned char addr[16];
  if (_host == "localhost") return true;
  if (inet_pton(AF_INET, _host.c_str(), addr) == 1 && addr[0] == 127) return true;
  if (inet_pton(AF_INET6, _host.c_str(), addr) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(addr, loop, 16) == 0;
  }
  return false;
}

bool xmlrpc_wrapper_c::post(const char* request, utl_stream_c& answer) {
  ZKTR_ENTRY("xmlrpc_wrapper_c::post");
  if (!_tls && !_plain_allowed()) {
    ZKTR_PRINT(TR_ERROR, "Plain HTTP to %s refused; set XenAllowPlainHttp to allow it\n", _host.c_str());
    set_failure(answer, err_security_channel);
    return false;
  }
  plat::http_request_c& r = *_request;
  if (!r.open("POST", _url)) {
    set_failure(answer, err_name_not_resolved);
    return false;
  }
  r.set_user_agent("QVKeldrane TDX xmlrpc wrapper");
  r.set_header("Accept", "text/xml");
  r.set_header("Content-Type", "text/xml");
  r.set_response_cap(answer_cap);
  r.set_port(static_cast<uint16_t>(_port));
  r.set_trust_file(plat::host_path("tls/xen_ca.pem"));
  r.set_timeouts(0, 60000, 0, 0);
  const uint32_t receive_s = cfg_get_uint("XenReceiveTimeout", 300);
  r.set_receive_timeout(static_cast<int32_t>(std::min<uint32_t>(receive_s ? receive_s : 300, 86400) * 1000));
  if (!r.send(request ? request : "")) {
    ZKTR_PRINT(TR_ERROR, "Post to %s failed: %s\n", _url.c_str(), r.error_text().c_str());
    set_failure(answer, error_number(r.failure()));
    return false;
  }
  if (r.status() != 200) {
    ZKTR_PRINT(TR_ERROR, "Post to %s answered with status %ld\n", _url.c_str(), r.status());
    set_failure(answer, static_cast<uint32_t>(r.status()));
    return false;
  }
  // The answer's bytes as they came; a NUL inside ends the text.
  answer << r.response_text().c_str();
  return true;
}

bool xmlrpc_wrapper_c::post_request(const utl_stream_c& open_request, utl_stream_c& answer) {
  utl_stream_c closed;
  xmlrpc_end_request(closed, open_request);
  return post(closed.c_str(), answer);
}
