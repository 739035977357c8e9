// Message receivers and senders: the engine's code sends commands and files
// as messages over one duplex connection and gets the received ones through
// the receiver's virtual handlers. A sender is a receiver that can also open
// its connection.
//
//   z_sender_c sender(own_id, z_connect_data_c::prod_management, 0);
//   z_connect_data_c cd;
//   sender.connect(ip, port, cd, nullptr, nullptr, true, false);
//   z_command_c cmd(type, 'R', peer_id), answer;
//   int32_t rc = sender.send_command_sync(cmd, &answer);
#pragma once
#include <atomic>
#include <cstdint>

#include "transport/z_command_types.h"
#include "transport/zknet_duplex.h"

class base_serial_data_c;
class buffer_serial_data_c;
class packets_maker_creator_c;
class tobe_received_file_data_c;
class z_c;
class z_command_c;
class z_connect_data_c;
class z_data_c;
class z_file_c;
struct zknet_proxy_setting_s;

class z_receiver_c {
 public:
  // The receiver's connection: turns received frames and files into messages
  // and hands them to the receiver.
  class z_duplex_wrapper_c : public zknet_duplex_c {
   public:
    z_duplex_wrapper_c(z_receiver_c* receiver, bool owns_receiver);

   protected:
    void _reserved_hook_0() override;
    void _reserved_hook_1() override;
    bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c* description) override;
    void _on_receive_error(int32_t code, const char* file) override;
    void _on_reset_connection(bool& delete_this) override;
    void _on_receive_command(uint32_t app_id, buffer_serial_data_c& data, base_serial_data_c* reply) override;
    bool _on_receive_file(uint32_t app_id, const char* file_name, bool compressed,
                          base_serial_data_c* description, base_serial_data_c* reply) override;
    uint32_t _get_scenario_id() override;
    // The message the file's arrival read, when its receiver left it
    // unchanged and these are the bytes it came from; else _on_receive_file.
    bool _on_receive_file_of(received_file_data_c& record, uint32_t app_id, const char* file_name, bool compressed,
                             base_serial_data_c* description, base_serial_data_c* reply) override;
    // The received file to the receiver, its reply (may be null) filled.
    bool _hand_on_file(z_file_c& file, bool compressed, base_serial_data_c* reply);
    // Before its logon a management peer sends a logon exchange or, from a
    // parent engine, a scenario change: no large frame.
    uint64_t _max_frame_length() override;
    // A management connection's file: refused (nothing written) before a
    // logon, but for the changed configuration a parent engine that proved
    // itself sends; afterwards
    // bounded in size ("MaxManagementFileMBytes", 256), in files held at once
    // ("MaxManagementFiles", 4) and, for all such connections together, in
    // bytes ("MaxManagementReceiveMBytes", 1024). False with the refusal set.
    bool _admit_file(tobe_received_file_data_c& record);

   public:
    // Disconnects first, so no handler runs while an owned receiver goes.
    ~z_duplex_wrapper_c() override;

    // The command handling with the receiver's result, which the duplex
    // itself does not use.
    bool _receive_command(uint32_t app_id, base_serial_data_c& data, base_serial_data_c* reply);

    z_receiver_c* receiver() const { return _receiver; }
    bool owns_receiver() const { return _owns_receiver; }

   private:
    friend class z_receiver_c;
    z_receiver_c* _receiver;
    bool _owns_receiver;
  };

  // single_thread: receive on the connection's own thread instead of the
  // transport pool. duplex_owns_receiver: deleting the duplex deletes the
  // receiver (and not the other way round).
  z_receiver_c(uint64_t own_id, int32_t kind, int32_t single_thread, bool duplex_owns_receiver);
  z_receiver_c(const z_receiver_c&) = delete;
  z_receiver_c& operator=(const z_receiver_c&) = delete;

  // Deletes the duplex unless the duplex owns the receiver. A derived
  // receiver that handles frames calls shutdown() first in its own
  // destructor: by the time this one runs its part is gone.
  virtual ~z_receiver_c();
  // Closes the link and waits for the handlers in flight (from a handler of
  // this receiver it only closes); a later call finds it closed.
  void shutdown();
  // Sends the file and waits for its acknowledgement; reply (may be null)
  // is loaded from the peer's reply.
  virtual int32_t send_file_sync(z_file_c& file, z_data_c* reply);
  // Names the directory of received files the transport names itself.
  virtual uint32_t _get_scenario_id();
  virtual void _reserved_hook_0();
  // The connection was reset; delete_this asks the duplex to delete itself.
  virtual void _on_reset_connection(bool& delete_this);
  virtual void _reserved_hook_1();
  // A command arrived; *answer may receive a new command (sent back when
  // the sender asked for a reply).
  virtual bool _on_receive_z_command(z_command_c& command, z_command_c** answer);
  // A file arrived; reply (when the sender wants one) travels back when the
  // result is true.
  virtual bool _on_receive_z_file(z_file_c& file, z_data_c* reply);
  // A file is about to arrive; may choose how it is written.
  virtual bool _on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record);
  virtual void _on_receive_error(int32_t code, const char* file);

  // Commands. A command with sender id 0 takes this receiver's own id.
  int32_t send_command_async(z_command_c& command, uint32_t& handle);
  int32_t send_command_sync(z_command_c& command, z_c* answer);
  // Waits for the reply of a send_command_async; timeout_s 0: the
  // transport's configured default.
  int32_t send_command_sync(uint32_t handle, z_c* answer, uint32_t timeout_s);

  // Files. The message's Ack receives the transfer's acknowledgement number.
  int32_t send_file_async(z_file_c& file, uint32_t& ack);
  // 0 with status set when the acknowledgement has arrived, 1 when not yet, 23.
  int32_t check_file_async_ack(uint32_t ack, int32_t& status);
  int32_t wait_for_file_async_ack(uint32_t ack, int32_t& status);

  // Steps.
  static bool _create_command_instance(uint32_t app_id, base_serial_data_c& data, z_command_c& command);
  bool _serialize_command(z_command_c& command, base_serial_data_c& out);
  // False for a kind of 28 or more, or a description that is not a file message.
  static bool _unserialize_file_instance(uint32_t kind, base_serial_data_c& data, z_file_c& file);
  // A new creator owned by the caller, or null with status set (2, 5, 14).
  static packets_maker_creator_c* _select_packets_maker_creator_c(z_file_c& file, bool no_buffering,
                                                                  int32_t& status);

  z_duplex_wrapper_c* duplex() const { return _duplex; }
  bool duplex_owns_receiver() const { return _duplex_owns_receiver; }
  uint64_t own_id() const { return _own_id; }
  void set_own_id(uint64_t id) { _own_id = id; }
  int32_t kind() const { return _kind; }
  int32_t single_thread() const { return _single_thread; }
  // The level of the connection's last completed logon exchange (0 none, 3
  // super user). On management connections (kinds 0 and 8) a command other
  // than authentication is refused below 3, before any handler sees it.
  int32_t permission_level() const { return _permission_level.load(); }
  static bool is_gated_kind(int32_t kind) { return kind == 0 || kind == 8; }
  // On by default for a receiver; a sender (which connects out to an engine
  // it chose) and a receiver whose peer is trusted by other means turn it off.
  bool logon_gate() const { return _logon_gate; }
  void set_logon_gate(bool on) { _logon_gate = on; }
  // The largest frame a gated connection takes before its logon (or its
  // chunk length, when that is larger, for a parent engine's file).
  static constexpr uint64_t pre_logon_frame_limit = 1ull << 20;
  // The answer of the command being handled came from another engine: it
  // does not change this connection's logon level.
  void set_answer_relayed() { _answer_relayed.store(true); }
  // Commands that pass the gate at any level.
  static bool passes_gate(int32_t type) {
    return type == z_cmd::authentication || type == z_cmd::verify_runtime_updated_conf ||
           type == z_cmd::apply_runtime_updated_conf || type == z_cmd::bmr_get_status;
  }

 protected:
  int32_t _send_command(z_command_c& command, z_c* answer, bool wait, uint32_t* handle);
  // A reply that is not empty must be a message: zknet_bad_app_header otherwise.
  static int32_t _read_answer(base_serial_data_c& reply, z_c& answer, int32_t type);
  int32_t _send_file(z_file_c& file, z_data_c* reply, bool wait, uint32_t* ack);

  z_duplex_wrapper_c* _duplex;
  bool _duplex_owns_receiver;
  uint64_t _own_id;
  int32_t _kind;
  int32_t _single_thread;
  std::atomic<int32_t> _permission_level{0};
  bool _logon_gate = true;
  std::atomic<bool> _answer_relayed{false};
};

class z_sender_c : public z_receiver_c {
 public:
  z_sender_c(uint64_t own_id, int32_t kind, int32_t single_thread);
  ~z_sender_c() override;

  // Connects with the connect data as greeting; the server's reply text goes
  // into its "Resp". chunk_length (may be null) is the wanted chunk length
  // (0: the configured one).
  virtual int32_t connect(uint32_t remote_ip, uint16_t port, z_connect_data_c& connect_data,
                          uint64_t* chunk_length, const zknet_proxy_setting_s* proxy, bool start_receiving,
                          bool with_timeout);
};

// The sender of a notification straight to the control service: a management
// peer whose connect data carry kind 10.
class mng_comm_send_c : public z_sender_c {
 public:
  mng_comm_send_c() : z_sender_c(0, 10, 0) {}  // kind prod_mng_comm
  // The transport's code (0 connected).
  int32_t connect_to(uint32_t remote_ip, uint16_t port);
};
