/*
 * Turns status codes into text and message ids, and socket or system errors into status codes. A
 * failure comes in through get_last_error, which maps the stored socket error with
 * status_from_socket_error; the resulting code then indexes the text table or is computed into an
 * id. get_transfer_error_text joins both ways: it appends the stored message for the id to the
 * caller's stream and returns the fixed text. Nothing here keeps state of its own.
 */
#include "transport/zknet_status.h"

#include <cstdio>

#include "platform/socket_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "transport_internal.h"
#include "utl/stream.h"

namespace {

// The position in this table is the status code, so a new text must go in at the place of its
// code. Too many texts do not compile, but too few leave null pointers at the end, which
// status_text would hand out.
const char* const g_status_texts[zknet_status_count] = {
    "zknet ok",
    "unexpected zknet error",
    "unexpected engine error",
    "unexpected management error",
    "zknet error, not enough disk space",
    "zknet error, bad application parameters",
    "zknet error, file or command is resent",
    "zknet error, broken zk handshake",
    "zknet error, unable to create temp file",
    "zknet error, unable to write into temp file",
    "zknet error, unable to write into dest file",
    "zknet error, unable to read file to send",
    "zknet error, file doesnt fit zk format",
    "zknet error, file to send doesnt exist",
    "zknet error, file to send unable to be open",
    "zknet error, file to receive cannot be open",
    "zknet error, bad request for new connection",
    "zknet error, connection closed by application",
    "zknet error, new connection failed",
    "zknet error, bad app header",
    "zknet error, connection refused by remote engine",
    "zknet error, file sending aborted",
    "zknet error, file recieve stoped by other file",
    "zknet error, lost acknowledgement",
    "zknet error, versions mismatch",
    "zknet error, chunk length mismatch",
    "zknet error, build number mismatch",
    "zknet error, connection broken",
    "zknet error, connection to remote engine closed",
    "zknet error, timeout",
    "zknet error, bad socket",
    "zknet error, would block",
    "zknet error, no more sockets",
    "zknet error, permission denied",
    "zknet error, network down",
    "zknet error, no more bufs",
    "zknet error, none reentr",
    "zknet error, winsock not initialized",
    "zknet error, winsock ver not supported",
    "zknet error, server not initialized",
    "zknet error, listen was not called",
    "zknet error, gethostbyname failed",
    "zknet error, Engine not responding",
    "zknet error, connection reset",
    "Attempt to connect timed out without establishing a connection",
    "zknet error, bad OS params params",
    "zknet error, connection shut down",
    "zknet error, address already in use",
    "zknet error, routing problem",
    "zknet error, unknown address",
    "zknet error, UNIX signal catch",
    "zknet error, sec non secure peer",
    "zknet error, sec init ctx error",
    "zknet_sec_init_ssl_error",
    "zknet_sec_null_ctx",
    "zknet_sec_null_ssl",
    "zknet_sec_null_key",
    "zknet_sec_null_ca",
    "zknet_sec_bad_key_config",
    "zknet_sec_bad_key_file",
    "zknet_sec_bad_ca_file",
    "zknet_sec_bad_bio",
    "zknet_sec_bad_key",
    "zknet_sec_io_error",
    "zknet_sec_io_eof_error",
    "zknet_sec_bad_parameter",
    "zknet_sec_handshake_error",
    "zknet_sec_clean_close",
    "zknet_sec_repeat",
    "zknet_sec_protocol_error",
    "zknet_sec_syscall_error",
    "zknet_sec_unknown_error",
    "zknet_outer_connection",
    "zknet error: fail to prepare receiving an application file",
    "zknet error, device not ready",
    "zknet ok, and accept multi sockets",
    "zknet ok, and accept ssl",
    "zknet ok, and accept ssl",
    "zknet ok, and accept multi sockets and ssl",
    "zknet ok, and accept multi sockets, and ssl",
    "receive the stop command",
    "zknet error, cannot access the proxy server",
    "zknet error, cannot pass SSL handshake",
};

}  // namespace

namespace zknet_n {

int32_t status_from_socket_error(uint32_t error) {
  ZKTR_ENTRY("zknet_n::status_from_socket_error");
  // Some mappings are narrower than the error's name: WSAEINVAL is reported as a missing listen,
  // WSAECONNREFUSED as an engine that does not respond, and WSAETIMEDOUT as a connection attempt
  // that timed out.
  switch (error) {
    case 0: return zknet_ok;
    case plat::ERROR_NOT_READY: return zknet_device_not_ready;
    case plat::ERROR_DISK_FULL: return zknet_not_enough_disk_space;
    case plat::WSAEFAULT: return zknet_bad_os_params;
    case plat::WSAEINVAL: return zknet_listen_not_called;
    case plat::WSAEMFILE: return zknet_no_more_sockets;
    case plat::WSAEWOULDBLOCK: return zknet_would_block;
    case plat::WSAEADDRINUSE: return zknet_address_in_use;
    case plat::WSAEADDRNOTAVAIL: return zknet_unknown_address;
    case plat::WSAENETDOWN: return zknet_network_down;
    case plat::WSAECONNABORTED: return zknet_connection_closed;
    case plat::WSAECONNRESET: return zknet_connection_reset;
    case plat::WSAENOBUFS: return zknet_no_more_bufs;
    case plat::WSAESHUTDOWN: return zknet_connection_shut_down;
    case plat::WSAETIMEDOUT: return zknet_connect_timed_out;
    case plat::WSAECONNREFUSED: return zknet_engine_not_responding;
    case plat::WSAVERNOTSUPPORTED: return zknet_winsock_version;
    case plat::WSANOTINITIALISED: return zknet_winsock_not_initialized;
    default:
      // An unlisted number is lost in the returned code, so the log is the only place that keeps
      // it.
      ZKTR_PRINT(TR_ERROR, "Attention. ZkNet has received unexpected system message number %d\n",
                 static_cast<int>(error));
      return zknet_unexpected_error;
  }
}

int32_t get_last_error() {
  ZKTR_ENTRY("zknet_n::get_last_error");
  // The stored error is meaningful only right after a failed call, before another socket operation
  // replaces it.
  return status_from_socket_error(plat::wsa_get_last_error());
}

const char* status_text(int32_t code) {
  // A code outside the table gets the text for an unexpected error, so callers may print the
  // result without a range check. The texts are constants and must not be freed.
  if (code < 0 || code >= zknet_status_count) return g_status_texts[zknet_unexpected_error];
  return g_status_texts[code];
}

const char* status_message_id(int32_t code, char* buffer, size_t size) {
  // An id has seven characters and a closing zero, hence the minimum of 8 bytes. On a null result
  // the buffer is not written.
  if (code < 0 || code >= zknet_status_count || !buffer || size < 8) return nullptr;
  // Ids go up in steps of 10 from 600, and the prefix loses a zero at 1000 to keep the length:
  // code 39 gives EX00990 and code 40 gives EX01000. The length holds up to code 939, which gives
  // 9990.
  unsigned number = static_cast<unsigned>(code) * 10 + 600;
  snprintf(buffer, size, number < 1000 ? "EX00%u" : "EX0%u", number);
  return buffer;
}

}  // namespace zknet_n

const char* get_transfer_error_text(int32_t code, utl_stream_c& text) {
  ZKTR_ENTRY("get_transfer_error_text");
  char id[16];
  utl_stream_c message;
  // Earlier content of the stream is kept, so several errors can be collected in one text.
  if (text.is_not_empty()) text << "; ";
  // The order matters: store_text needs the id that the first call writes, and is skipped for a
  // code that has none.
  if (zknet_n::status_message_id(code, id, sizeof id) && transport_n::store_text(id, message))
    text << message;
  return zknet_n::status_text(code);
}
