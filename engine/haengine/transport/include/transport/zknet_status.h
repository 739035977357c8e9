// The status codes of the transport and the message layer: 0 is success,
// every operation returns one, and the same numbers travel between engines.
#pragma once
#include <cstddef>
#include <cstdint>

class utl_stream_c;

enum zknet_status_t : int32_t {
  zknet_ok = 0,
  zknet_unexpected_error = 1,
  zknet_unexpected_engine_error = 2,
  zknet_unexpected_management_error = 3,
  zknet_not_enough_disk_space = 4,
  zknet_bad_app_params = 5,
  zknet_resent = 6,
  zknet_broken_handshake = 7,
  zknet_cannot_create_temp_file = 8,
  zknet_cannot_write_temp_file = 9,
  zknet_cannot_write_dest_file = 10,
  zknet_cannot_read_file_to_send = 11,
  zknet_bad_file_format = 12,
  zknet_file_to_send_missing = 13,
  zknet_file_to_send_cannot_open = 14,
  zknet_file_to_receive_cannot_open = 15,
  zknet_bad_new_connection_request = 16,
  zknet_closed_by_application = 17,
  zknet_new_connection_failed = 18,
  zknet_bad_app_header = 19,
  zknet_refused_by_remote = 20,
  zknet_file_sending_aborted = 21,
  zknet_file_receive_stopped = 22,
  zknet_lost_ack = 23,
  zknet_versions_mismatch = 24,
  zknet_chunk_length_mismatch = 25,
  zknet_build_mismatch = 26,
  zknet_connection_broken = 27,
  zknet_connection_closed = 28,
  zknet_timeout = 29,
  zknet_bad_socket = 30,
  zknet_would_block = 31,
  zknet_no_more_sockets = 32,
  zknet_permission_denied = 33,
  zknet_network_down = 34,
  zknet_no_more_bufs = 35,
  zknet_none_reentrant = 36,
  zknet_winsock_not_initialized = 37,
  zknet_winsock_version = 38,
  zknet_server_not_initialized = 39,
  zknet_listen_not_called = 40,
  zknet_gethostbyname_failed = 41,
  zknet_engine_not_responding = 42,
  zknet_connection_reset = 43,
  zknet_connect_timed_out = 44,
  zknet_bad_os_params = 45,
  zknet_connection_shut_down = 46,
  zknet_address_in_use = 47,
  zknet_routing_problem = 48,
  zknet_unknown_address = 49,
  zknet_unix_signal = 50,
  zknet_sec_non_secure_peer = 51,
  zknet_sec_init_ctx_error = 52,
  zknet_sec_init_ssl_error = 53,
  zknet_sec_null_ctx = 54,
  zknet_sec_null_ssl = 55,
  zknet_sec_null_key = 56,
  zknet_sec_null_ca = 57,
  zknet_sec_bad_key_config = 58,
  zknet_sec_bad_key_file = 59,
  zknet_sec_bad_ca_file = 60,
  zknet_sec_bad_bio = 61,
  zknet_sec_bad_key = 62,
  zknet_sec_io_error = 63,
  zknet_sec_io_eof_error = 64,
  zknet_sec_bad_parameter = 65,
  zknet_sec_handshake_error = 66,
  zknet_sec_clean_close = 67,
  zknet_sec_repeat = 68,
  zknet_sec_protocol_error = 69,
  zknet_sec_syscall_error = 70,
  zknet_sec_unknown_error = 71,
  zknet_outer_connection = 72,
  zknet_prepare_receive_failed = 73,
  zknet_device_not_ready = 74,
  zknet_ok_multi_sockets = 75,
  zknet_ok_ssl = 76,
  zknet_ok_ssl2 = 77,
  zknet_ok_multi_sockets_ssl = 78,
  zknet_ok_multi_sockets_ssl2 = 79,
  zknet_stop_command = 80,
  zknet_proxy_unreachable = 81,
  zknet_ssl_handshake_failed = 82,
};

inline constexpr int32_t zknet_status_count = 83;

namespace zknet_n {

// The status code of the thread's last socket error; a number without a
// code of its own becomes 1 with an error line.
int32_t get_last_error();
// The same for a given socket error number.
int32_t status_from_socket_error(uint32_t error);

// The fixed text of a code; a number outside the table gets the text of 1.
const char* status_text(int32_t code);
// The message-store id of a code ("EX00600" for 0), in a buffer of at least
// 8 bytes; null for a number outside the table.
const char* status_message_id(int32_t code, char* buffer, size_t size);
}  // namespace zknet_n

// Appends the store's text for the code (after "; " when the stream already
// holds text) and returns the code's fixed text.
const char* get_transfer_error_text(int32_t code, utl_stream_c& text);
