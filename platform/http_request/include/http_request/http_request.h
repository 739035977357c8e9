// One HTTP request object over libcurl, reused request after request as the
// Windows HTTP request object is: open a method and URL, set headers and
// time-outs, send a body, read the status and the response. Redirects are
// never followed (a 3xx answer is the answer); a response body over the cap
// fails the send. Only http and https URLs are opened.
//
//   plat::http_request_c r;
//   if (r.open("PROPFIND", "https://exch2/ExAdmin/x/") && r.set_header("depth", "0") && r.send(body))
//     use(r.status(), r.response_text());
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plat {

class http_request_c {
 public:
  static constexpr size_t default_response_cap = 16u << 20;

  http_request_c();
  ~http_request_c();
  http_request_c(const http_request_c&) = delete;
  http_request_c& operator=(const http_request_c&) = delete;

  // Forgets the last request's headers and answer. False for a method with
  // a blank or control character, or a URL other than http(s)://.
  bool open(const std::string& method, const std::string& url);
  // False for a name or value with a line break (header injection).
  bool set_header(const std::string& name, const std::string& value);
  void set_user_agent(const std::string& agent) { _agent = agent; }
  // Milliseconds, 0: no limit (the resolve time-out is part of the connect one).
  void set_timeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms);
  void set_response_cap(size_t bytes) { _cap = bytes; }
  // The port connected to, over the URL's (0: the URL's, else its scheme's).
  void set_port(uint16_t port) { _port = port; }
  // Authorities trusted beside the system's, a PEM file ("" none; a file
  // that does not exist adds none).
  void set_trust_file(const std::string& path) { _trust_file = path; }
  // At most ms milliseconds without a byte of the answer (0: no limit).
  void set_receive_timeout(int32_t ms) { _receive_ms = ms > 0 ? ms : 0; }
  // The request sent and its answer read; false when no answer came (the
  // reason in error_text()).
  bool send(const std::string& body);

  long status() const { return _status; }
  // The reason phrase of the status line ("" when none).
  const std::string& status_text() const { return _status_text; }
  const std::string& response_text() const { return _response; }
  const std::string& error_text() const { return _error; }
  // Why the last send failed, as the failure kinds of a transfer.
  enum failure_t {
    failure_none = 0,
    failure_resolve,        // the host name does not resolve
    failure_connect,        // nothing listens, or the connect was refused
    failure_timeout,        // the connect or the answer took too long
    failure_chain,          // the certificate chain does not verify
    failure_name,           // the chain verified, the name is another host's
    failure_closed,         // the connection ended before the whole answer
    failure_cap,            // the answer is larger than the cap
    failure_other,
  };
  failure_t failure() const { return _failure; }

 private:
  static size_t _on_body(char* data, size_t size, size_t count, void* self);
  failure_t _failure_of(int code);
  static size_t _on_header(char* data, size_t size, size_t count, void* self);

  void* _curl = nullptr;
  std::string _method, _url, _agent;
  std::vector<std::pair<std::string, std::string>> _headers;
  int32_t _connect_ms = 60000, _total_ms = 0;
  size_t _cap = default_response_cap;
  uint16_t _port = 0;
  std::string _trust_file;
  int32_t _receive_ms = 0;
  failure_t _failure = failure_none;
  bool _over_cap = false;
  long _status = 0;
  std::string _status_text, _response, _error;
};

}  // namespace plat
