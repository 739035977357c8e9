// The receivers of the two diagnostic conversations of the engine's port:
// remote trace control (each command a request for the trace library's
// remote processor) and runtime information (each command the number of a
// registered item). The ones the accept side makes belong to their
// connection and delete themselves when it breaks; any other has an owner
// of its own, which deletes it.
#pragma once
#include <atomic>
#include <cstdint>

#include "transport/zknet_duplex.h"

class zktr_remote_proc_c;

// The trace-control and runtime-information receivers alive in the process.
uint64_t zknet_diagnostic_receivers();

// What the two receivers share: who deletes them.
class diagnostic_receiver_c : public zknet_duplex_c {
 public:
  // The receiver belongs to its connection from now on: it deletes itself
  // when the connection breaks, and nobody else may.
  void set_owned_by_connection() { _owned_by_connection = true; }
  void _on_reset_connection(bool& delete_this) override;

 private:
  std::atomic<bool> _owned_by_connection{false};
};

class trace_proc_receiver_c : public diagnostic_receiver_c {
 public:
  trace_proc_receiver_c();

  // Without it only the requests that read are served (the peer is not root).
  void set_may_change(bool on) { _may_change = on; }
  // The request is one sized text; the answer goes back as one sized text.
  void _on_receive_command(uint32_t app_id, buffer_serial_data_c& data, base_serial_data_c* reply) override;
  // Files are refused.
  bool _on_receive_file(uint32_t app_id, const char* file_name, bool compressed,
                        base_serial_data_c* description, base_serial_data_c* reply) override;
  ~trace_proc_receiver_c() override;

 private:
  zktr_remote_proc_c* _proc;
  std::atomic<bool> _may_change{false};
};

class runtime_info_receiver_c : public diagnostic_receiver_c {
 public:
  runtime_info_receiver_c();

  // The request is a 32-bit item number (0 or missing: every item); the
  // answer is the description text as one sized text.
  void _on_receive_command(uint32_t app_id, buffer_serial_data_c& data, base_serial_data_c* reply) override;
  // Files are refused.
  bool _on_receive_file(uint32_t app_id, const char* file_name, bool compressed,
                        base_serial_data_c* description, base_serial_data_c* reply) override;
  ~runtime_info_receiver_c() override;
};
