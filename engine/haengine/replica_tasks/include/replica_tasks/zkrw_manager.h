// The engine's one contact with the rewind-overlay filter "zkrw": loads and
// unloads it through the Filter Manager, connects to its port
// "\ZkrwMiniFilterPort", starts and stops "subjects" (a source directory kept
// apart through an overlay whose spool holds "data" and "cm"), and runs a
// message thread that fetches the filter's error messages whenever
// "Global\ZkrwMsgInQueueEvent" is set and hands them to one callback.
//
//   zkrw_manager_c& z = zkrw_manager_c::instance();
//   z.set_error_callback(on_error, this);
//   uint32_t id = 0;
//   if (z.rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\1", &id) == 0 && z.rw_subject_start(id) == 0) ...
//
// Every operation returns 0 or one of the codes of zkrw_code_e. Lock order:
// the manager lock, then the port lock; the message thread takes the port
// lock alone and calls the callback without either.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fltlib/fltlib.h"
#include "fltlib/zkrw_wire.h"
#include "utl/serial_data.h"

class message_c;

enum zkrw_code_e : uint32_t {
  zkrw_ok = 0,
  zkrw_source_overlaps = 1,
  zkrw_spool_overlaps = 2,
  zkrw_spool_failed = 3,
  zkrw_thread_failed = 4,
  zkrw_load_failed = 5,
  zkrw_connect_failed = 6,
  zkrw_no_volume = 7,
  zkrw_send_failed = 8,
  zkrw_not_drive_path = 9,
  zkrw_no_subject = 10,
  zkrw_null_argument = 11,
  zkrw_no_callback = 12,
};


// The request buffer: numbers little-endian, a string item is a u16 length in
// bytes followed by the UTF-16LE units, without a terminator.
class rw_serial_data_c : public base_serial_data_c {
 public:
  void append_u16le(uint16_t v);
  void append_u32le(uint32_t v);
  // False (nothing written) for a text longer than a u16 length can say.
  bool append_wide_item(const std::u16string& text);
};

// One reply to a fetch, read only inside the bytes received.
struct zkrw_reply_s {
  uint32_t kind = 0;
  uint32_t code = 0;
  // The message id and its parameters (kind 4 with data only).
  std::vector<std::string> strings;
  // The data length ran past the bytes received, or the last string had no
  // terminator inside them.
  bool cut = false;
};
// False for a reply shorter than its 12-byte header.
bool read_zkrw_reply(const void* data, size_t n, zkrw_reply_s* out);

// The port: its handle and name, under a lock of its own.
class filter_port_c {
 public:
  filter_port_c() = default;
  ~filter_port_c();
  filter_port_c(const filter_port_c&) = delete;
  filter_port_c& operator=(const filter_port_c&) = delete;

  void set_name(const char16_t* name);
  bool connect();
  void close();
  bool is_open();
  // 1 when closed, else FilterSendMessage's result.
  plat::HRESULT send(const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned);

 private:
  std::mutex _lock;
  plat::filter_port_t _handle = nullptr;
  std::u16string _name;
  bool _name_set = false;
};

class zkrw_manager_c {
 public:
  // context, message, code, reserved (0).
  using error_callback_t = void (*)(void* context, const message_c& message, uint32_t code, uint32_t reserved);

  // The process's manager, made on the first call (also when two first calls meet).
  static zkrw_manager_c& instance();

  void set_error_callback(error_callback_t callback, void* context);
  // Drops the callback when it was set with this context, once a call in
  // progress has returned: an owner that goes calls it before it goes.
  void clear_error_callback(void* context);

  uint32_t rw_subject_create(const char* source, const char* spool, uint32_t* id);
  uint32_t rw_subject_start(uint32_t id);
  uint32_t rw_subject_stop(uint32_t id);
  uint32_t rw_subject_destroy(uint32_t id);
  uint32_t rw_set_cfg_parameter(bool value);
  // A subject whose stop or removal failed (its overlay busy) stays mounted
  // past its task: kept here with its overlay directory, and taken off by
  // retry_stranded: every task begins with it, and the message thread tries
  // every few seconds, so it goes once it is no longer busy.
  void keep_stranded(uint32_t id, const std::string& overlay_dir, bool stopped);
  // Stops and destroys each kept subject it can, and deletes its overlay
  // directory; how many stay.
  size_t retry_stranded() { return _retry_stranded(false); }

  // Tests: the listed subjects' ids, and whether the message thread runs.
  std::vector<uint32_t> subject_ids();
  bool message_thread_running();

  // One debug line for a load or unload result.
  static void PrintFltLoadUnloadResult(const char* label, plat::HRESULT result);

  struct _rw_subject_s {
    uint32_t id = 0;
    std::string source;
    std::string spool;
  };

  zkrw_manager_c();
  ~zkrw_manager_c();
  zkrw_manager_c(const zkrw_manager_c&) = delete;
  zkrw_manager_c& operator=(const zkrw_manager_c&) = delete;

 private:
  uint32_t _ensure_connected();
  // Starts the request of kind for the listed subject id once the port is
  // connected; the code that stops it otherwise.
  uint32_t _subject_request(uint32_t kind, uint32_t id, rw_serial_data_c* request, const _rw_subject_s** subject);
  bool load_driver();
  void _unload_driver();
  bool _start_msg_thread();
  void _stop_msg_thread();
  void _zkrw_msg_th_routine();
  void _get_zkrw_message();
  void _on_error(const message_c& message, uint32_t code);
  uint32_t _send(const rw_serial_data_c& request);
  // From the message thread: only when the manager lock is free (a destroy
  // holding it may be joining this thread), and a last subject destroyed
  // there ends the thread by its stop flag instead of a join.
  size_t _retry_stranded(bool from_message_thread);
  uint32_t _stop_locked(uint32_t id);
  uint32_t _destroy_locked(uint32_t id, bool may_join_thread);

  std::mutex _lock;  // the manager lock
  std::map<uint32_t, std::unique_ptr<_rw_subject_s>> _subjects;
  struct stranded_s {
    std::string dir;
    bool stopped = false;
  };
  std::mutex _stranded_lock;  // taken alone, never while _lock is held
  std::map<uint32_t, stranded_s> _stranded;
  filter_port_c _port;
  std::unique_ptr<std::thread> _msg_thread;
  std::mutex _stop_lock;
  std::condition_variable _stop_cv;
  bool _msg_stop = false;
  std::mutex _callback_lock;  // held while the callback runs
  error_callback_t _error_callback = nullptr;
  void* _error_context = nullptr;
};

// Converts a UTF-16 text (up to its terminator) into dest with the code page
// (0, 1, 2, 3 and 65001: UTF-8; 20127: ASCII, '?' for the rest); dest, or
// null when a pointer is null, the code page is unknown or the text does not
// fit. dest starts as the empty text.
char* wide_to_multibyte_cp(char* dest, const char16_t* text, size_t dest_size, uint32_t code_page);
