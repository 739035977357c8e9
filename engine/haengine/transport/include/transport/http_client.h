// An HTTP/1.1 client over the engine's own sockets and TLS layer: one request
// to an outside server, directly or through a web proxy's CONNECT tunnel with
// basic proxy authorisation, and its counted, chunked or unbounded response
// read within a bounded time of the clock (platform/clock.h).
//
//   http_client_c c("ec2.us-east-1.amazonaws.com", true, false);
//   c.request.method = http_method_post;
//   c.add_header(http_header_host, c.host);
//   c.request.body = form;
//   if (c.write() == 0) use(c.response.status_code, c.response.body);
//
// Two kinds share one implementation: http_client_ex_c (the revocation-list
// download of the TLS layer) and http_client_c (EC2 and the cloud
// configuration), which differs in three options: a chunk's data must end in
// "\r\n" at once, the proxy's header lines stay in front of the server's, and
// its first HTTPS connection runs the TLS layer's one-time initialisation.
//
// Results of connect and write: 0 complete, 1 connection, TLS, send or receive
// failure or time-out, 2 unreadable response, 3 proxy unreachable, 4 proxy
// refused; write also 5 for a request text that does not fit in 32,767 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class zknet_socket_c;

enum http_method_e { http_method_get, http_method_head, http_method_post, http_method_put, http_method_delete,
                     http_method_trace, http_method_connect };

enum http_header_kind_e {
  http_header_user_agent,
  http_header_content_type,
  http_header_host,
  http_header_content_length,
  http_header_connection,
  http_header_transfer_encoding,
  http_header_server,
  http_header_date,
  http_header_proxy_authorization,
  http_header_pragma,
  http_header_cache_control,
};

struct http_header {
  virtual ~http_header() = default;
  int version = 1;  // 0 "1.0", 1 "1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order added
};

struct http_request_data : http_header {
  // The request text's buffer; the text itself is at most one byte shorter.
  static constexpr size_t buffer_size = 32768;
  int method = http_method_post;
  std::string path = "/";
  std::string body;

  // The table's name of kind with value; false (nothing added) for an unknown kind.
  bool add_header(int kind, const std::string& value);
  void add_named_header(const std::string& name, const std::string& value);
  // Writes the request text and a zero into buffer; its length, or 0 when it
  // would not fit whole (nothing is sent cut).
  size_t format(char* buffer, size_t size) const;
};

// The grammar's progress over one response, shared by both response records.
struct http_response_head : http_header {
  // 0 status line, 1 header lines, 2 chunk-size line, 3 chunk data, 5 last
  // chunk seen, 6 complete.
  int state = 0;
  int status_code = 1000;  // 1000: no status read yet
  bool chunked = false;
  int64_t chunk_length = 0;
  bool has_content_length = false;
  int64_t content_length = 0;
};

// How the grammar reads: the differences of the two clients, and the bounds
// every response obeys.
struct http_grammar_options_s {
  bool strict_chunk_end = false;      // a chunk's data followed at once by "\r\n"
  bool replace_counted_body = false;  // a counted body replaces what the body held
  uint64_t body_limit = 0;            // 0: the setting "HttpMaxBodySize"
};

namespace http_n {
// Longest line (status, header, chunk size) and header block taken.
inline constexpr uint64_t max_line = 8 * 1024;
inline constexpr uint64_t max_header_block = 64 * 1024;
// "HttpMaxBodySize" (bytes, 16 MiB).
uint64_t max_body();
// One run of the grammar over data[0, received) from *position: -1 the
// response cannot be read, 0 more data is wanted, 1 complete.
int parse(http_response_head& r, std::string& body, const char* data, uint64_t received, uint64_t* position,
          const http_grammar_options_s& options);
// At most the first 256 bytes of a message for a trace, the values of
// "Authorization" and "Proxy-Authorization" lines as "******".
std::string trace_text(const char* data, size_t size);
}  // namespace http_n

// The response record of http_client_ex_c: it gathers the received bytes itself.
struct http_response_data_ex : http_response_head {
  std::string received;
  uint64_t position = 0;
  std::string body;

  // Appends count bytes and runs the grammar; false when the response cannot
  // be read, *done once it is complete.
  bool parse_response(const char* data, uint64_t count, bool* done);
  // Empty for the next response.
  void reset();
};

// The response record of http_client_c: the reader keeps the received text.
struct http_response_data : http_response_head {
  std::string body;

  bool parse_response(const char* text, uint64_t received, uint64_t* position, bool* done);
  // For the next response; the header lines and the body stay.
  void reset();
};

struct http_proxy_s {
  std::string server;  // empty: no proxy
  uint16_t port = 0;
  std::string username;
  std::string password;
};

// The common road of both clients.
class http_client_base_c {
 public:
  static constexpr int64_t send_limit_ms = 300'000;
  static constexpr int64_t receive_limit_ms = 180'000;

  virtual ~http_client_base_c();
  http_client_base_c(const http_client_base_c&) = delete;
  http_client_base_c& operator=(const http_client_base_c&) = delete;

  int connect();
  int write();
  bool add_header(int kind, const std::string& value) { return request.add_header(kind, value); }
  void add_named_header(const std::string& name, const std::string& value) {
    request.add_named_header(name, value);
  }
  // Sends all of data within the send limit.
  bool send_request(zknet_socket_c* socket, const char* data, size_t size);

  // A host name, or "host:port" for a server on another port than 443 or 80.
  std::string host;
  bool ssl = false;
  http_request_data request;
  http_proxy_s proxy;
  bool direct_first = false;

 protected:
  struct options_s {
    bool twin = false;  // http_client_c's options
  };
  http_client_base_c(std::string host, bool ssl, bool direct_first, options_s options);

  // Reads one response from socket into the client's response record: 0, 1 or 2.
  virtual int _read(zknet_socket_c* socket) = 0;
  // The status and body text of the record after a proxy's reply, then its reset.
  virtual void _take_proxy_reply(int* status, std::string* body) = 0;
  // Waits up to the receive limit for pieces; each is handed to piece, which
  // returns -1 unreadable, 0 wants more, 1 complete.
  template <class Piece>
  int _receive(zknet_socket_c* socket, Piece piece);

  zknet_socket_c* _socket = nullptr;

 private:
  // The name to resolve and the port to use: the host's own when it names one.
  void _target(std::string* name, uint16_t* port) const;
  int _connect_direct(const std::string& name, uint16_t port);
  int _connect_proxy(uint16_t port);
  options_s _options;
};

class http_client_ex_c : public http_client_base_c {
 public:
  http_client_ex_c(std::string host, bool ssl);
  // A literal host is a host, not the SSL flag of the constructor below.
  http_client_ex_c(const char* host, bool ssl) : http_client_ex_c(std::string(host), ssl) {}
  http_client_ex_c(bool ssl, bool direct_first);
  http_response_data_ex response;

 protected:
  int _read(zknet_socket_c* socket) override;
  void _take_proxy_reply(int* status, std::string* body) override;
};

class http_client_c : public http_client_base_c {
 public:
  http_client_c(std::string host, bool ssl, bool direct_first);
  http_client_c(bool ssl, bool direct_first);
  http_response_data response;

 protected:
  int _read(zknet_socket_c* socket) override;
  void _take_proxy_reply(int* status, std::string* body) override;
};
