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
  // The request sent and its answer read; false when no answer came (the
  // reason in error_text()).
  bool send(const std::string& body);

  long status() const { return _status; }
  // The reason phrase of the status line ("" when none).
  const std::string& status_text() const { return _status_text; }
  const std::string& response_text() const { return _response; }
  const std::string& error_text() const { return _error; }

 private:
  static size_t _on_body(char* data, size_t size, size_t count, void* self);
  static size_t _on_header(char* data, size_t size, size_t count, void* self);

  void* _curl = nullptr;
  std::string _method, _url, _agent;
  std::vector<std::pair<std::string, std::string>> _headers;
  int32_t _connect_ms = 60000, _total_ms = 0;
  size_t _cap = default_response_cap;
  bool _over_cap = false;
  long _status = 0;
  std::string _status_text, _response, _error;
};

}  // namespace plat
