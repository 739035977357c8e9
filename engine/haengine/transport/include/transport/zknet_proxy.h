// Tunnelling an outgoing engine connection through an HTTP proxy with the
// CONNECT method, with basic proxy authentication when a user is set.
#pragma once
#include <cstdint>
#include <string>

#include "transport/zknet_socket.h"
#include "utl/proxy_setting.h"

class zknet_single_socket_c;

// The state of reading one HTTP answer.
class zknet_http_rsp_parser {
 public:
  // Longest answer, body or chunk taken from a proxy.
  static constexpr int32_t max_length = 1 << 20;

  // Consumes what it can of the received text; false when it cannot be a
  // valid answer; complete once the whole answer is there.
  bool parse_response(const std::string& text, int32_t received, int32_t* offset, bool* complete);

  int32_t status_code = -1;
  std::string body;
  bool chunked = false;
  int32_t chunk_size = 0;
  bool has_content_length = false;
  int32_t content_length = 0;
  int32_t state = 0;
};

class zknet_proxy_c {
 public:
  static bool establish_connection(const zknet_proxy_setting_s& proxy, zk_socket_t s, uint32_t target_ip,
                                   uint16_t target_port, uint32_t* local_ip, uint16_t* local_port);
  static bool _connect_proxy_server(const zknet_proxy_setting_s& proxy, zk_socket_t s, uint32_t* local_ip,
                                    uint16_t* local_port);
  static std::string _build_http_request(const zknet_proxy_setting_s& proxy, uint32_t target_ip,
                                         uint16_t target_port);
  static bool _send_http_request(const zknet_proxy_setting_s& proxy, zknet_single_socket_c& stream,
                                 uint32_t target_ip, uint16_t target_port);
  static bool _recv_http_response(zknet_single_socket_c& stream);
  static bool verify_proxy_setting(const zknet_proxy_setting_s* proxy, uint32_t target_ip, uint16_t target_port);
};

namespace utl_n {
bool is_valid_ip(uint32_t address);
}
