/*
 * Serves two kinds of diagnostic command that arrive on a connection. One receiver passes request
 * text to a trace-control processor that it owns, the other dumps runtime information for a
 * requested number, and both hand their text to the shared answer helper, which appends it to the
 * reply. Files are refused by both. An atomic count rises in each constructor and falls in each
 * destructor once disconnect has returned, so other code can read how many receivers are alive.
 */
#include "transport/zknet_receivers.h"

#include <atomic>
#include <cstring>

#include "tlog/zktr.h"
#include "tlog/zktr_remote.h"
#include "transport/runtime_info.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

std::atomic<uint64_t> g_live{0};

void answer(base_serial_data_c* reply, const char* text) {
  ZKTR_ENTRY("zknet_receivers::answer");
  // The length sent includes the terminator, so "abc" goes out as 4 bytes and the peer can use it
  // as a C string. Without a reply object the text ends up in the trace.
  if (reply) {
    reply->append_sized(text, strlen(text) + 1);
  } else {
    ZKTR_PRINT(TR_ERROR, "Unable to return %s\n", text);
  }
}

}  // namespace

uint64_t zknet_diagnostic_receivers() { return g_live.load(); }

// The ownership flag is the deletion decision: a receiver that something else will delete must
// have it false at this point, or it would be freed twice.
void diagnostic_receiver_c::_on_reset_connection(bool& delete_this) { delete_this = _owned_by_connection.load(); }

// ---- remote trace control ----

trace_proc_receiver_c::trace_proc_receiver_c() : _proc(new zktr_remote_proc_c) { ++g_live; }

trace_proc_receiver_c::~trace_proc_receiver_c() {
  // The connection must be quiet before the processor goes.
  disconnect();
  delete _proc;
  --g_live;
}

void trace_proc_receiver_c::_on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c* reply) {
  ZKTR_ENTRY("trace_proc_receiver_c::_on_receive_command");
  const char* request = data.extract_string();
  const char* text;
  // One character is not enough for a request: "x" gets the same error text as a missing string,
  // and the processor is not called.
  if (!request || strlen(request) < 2) {
    text = "Internal Error, No data is provided";
    ZKTR_PRINT(TR_ERROR, "%s\n", text);
  } else {
    // The processor itself answers only the local host as well.
    text = _proc->process_received_string(request, remote_address_text(), _may_change.load());
  }
  answer(reply, text);
}

bool trace_proc_receiver_c::_on_receive_file(uint32_t, const char*, bool, base_serial_data_c*,
                                             base_serial_data_c*) {
  ZKTR_ENTRY("trace_proc_receiver_c::_on_receive_file");
  ZKTR_PRINT(TR_ERROR, "Not Yet Implemented\n");
  return false;
}

// ---- runtime information ----

runtime_info_receiver_c::runtime_info_receiver_c() { ++g_live; }

runtime_info_receiver_c::~runtime_info_receiver_c() {
  disconnect();
  --g_live;
}

void runtime_info_receiver_c::_on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c* reply) {
  ZKTR_ENTRY("runtime_info_receiver_c::_on_receive_command");
  uint32_t number = data.extract_uint();
  // A missing or unreadable number becomes 0, so the sender still gets a dump and not an error.
  if (data.is_bad()) number = 0;
  utl_stream_c text;
  dump_runtime_info(text, number);
  answer(reply, text.c_str());
}

bool runtime_info_receiver_c::_on_receive_file(uint32_t, const char*, bool, base_serial_data_c*,
                                               base_serial_data_c*) {
  ZKTR_ENTRY("runtime_info_receiver_c::_on_receive_file");
  ZKTR_PRINT(TR_ERROR, "Not Yet Implemented\n");
  return false;
}
