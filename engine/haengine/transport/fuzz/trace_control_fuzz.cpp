// Trace control as a local peer sends it. First byte even: the text line on the
// engine port (the server's line reader after the kind byte, then the trace
// processor; bit 1 set: a root peer, which may change settings); odd: the sized
// text of a trace-control connection's command. The rest is the peer's bytes.
// Nothing may crash, and nothing may change outside the run's own folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "transport/zknet_receivers.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/serial_data.h"

namespace fs = std::filesystem;

namespace {

// The peer's bytes, then the end of the stream; what the server sends is dropped.
class trace_input_stream_c : public zknet_single_socket_c {
 public:
  trace_input_stream_c(zknet_socket_c* owner, const uint8_t* data, size_t size)
      : zknet_single_socket_c(zk_invalid_socket, owner, nullptr, false), _data(data), _size(size) {}

  int32_t send_single(uint64_t*, const void*) override { return zknet_ok; }

  int32_t recv_single(uint64_t* size, void* buffer, bool) override {
    uint64_t n = 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (n < *size && _pos < _size) out[n++] = _data[_pos++];
    *size = n;
    return n ? zknet_ok : zknet_connection_closed;
  }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/tracectl.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  const std::string root = base + "/root", outside = base + "/outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  fs::create_directories(outside, ec);
  plat::set_host_root(root);
  if (size < 2) return 0;
  if ((data[0] & 1) == 0) {
    zknet_socket_c conn(zk_invalid_socket, 0x7F000001, 8000, 0x7F000001, 40000, 65536);
    delete conn.single_stream();
    conn.set_single_stream(new trace_input_stream_c(&conn, data + 2, size - 2));
    zknet_server_c::on_telnet_dadevav_reques(&conn, static_cast<char>(data[1]), (data[0] & 2) != 0);
  } else {
    trace_proc_receiver_c receiver;
    receiver.set_may_change(true);
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    buffer_serial_data_c request(bytes.data(), bytes.size());
    base_serial_data_c reply;
    receiver._on_receive_command(0, request, &reply);
  }
  if (!fs::is_empty(outside, ec)) std::abort();
  return 0;
}
