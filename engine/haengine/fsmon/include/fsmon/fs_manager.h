// The user-mode manager of the change-capture filter "vaze": loads, unloads
// and configures it, keeps the observers (one journal group each) and the
// database of volumes assigned to them, registers scenarios' root
// directories, and runs the three threads that take the driver's output:
// general events (finished journals, errors, driver lines), notifications
// (renames and removals to approve) and rotation (closes the journals every
// period and watches that the driver keeps its instances).
//
//   fs_manager_c m;
//   uint16_t obs = m.create_observer();
//   m.set_collector_dir(obs, "C:/spool/VAZE/collector1/");
//   uint16_t vol = m.add_volume_to_observer(obs, "C:/");
//   m.add_root_dirs({{vol, &root}}, 0, 40, 1);    // loads the driver when needed
//
// The threads call the event operations: a class that overrides them stops
// the threads (_stop_threads) in its own destructor.
//
// Lock order, outermost first: the observer lock; the volume database, the
// scenario-observer pairs or an observer's own locks; the resident check;
// a port connection's lock. No lock is held while a thread is waited for.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fltlib/fltlib.h"
#include "fsmon/fs_drv_connection.h"
#include "fsmon/fs_root_dirs.h"
#include "mtk/rwlock.h"
#include "mtk/sync.h"

class fs_observer_c;
class message_c;
class mtk_thread_c;

// Whether the driver is loaded, and whether it still has instances. The
// resident flag is set once root directories are registered and cleared on
// unload or when the instances are found gone.
class fs_driver_resident_check_c {
 public:
  fs_driver_resident_check_c() = default;
  virtual ~fs_driver_resident_check_c() = default;
  fs_driver_resident_check_c(const fs_driver_resident_check_c&) = delete;
  fs_driver_resident_check_c& operator=(const fs_driver_resident_check_c&) = delete;

  virtual bool loaded_with_instances(plat::filter_handle_t filter);
  virtual bool loaded(plat::filter_handle_t filter);

  mtk_crit_section_c lock;
  bool resident GUARDED_BY(lock) = false;
};

// One announced file of a synchronisation: its path, volume and the id the driver gives it.
struct fs_sync_table_entry_base_s {
  std::string path;
  uint16_t volume_id = 0;
  uint64_t id = 0;
};

// The sync entry id: (volume << 48) | (root dir << 32) | index.
uint64_t make_sync_entry_id(uint16_t volume_id, uint16_t root_dir_id, uint32_t index);
void split_sync_entry_id(uint64_t id, uint16_t* volume_id, uint16_t* root_dir_id, uint32_t* index);
// Every '\' of the text becomes '/'.
std::string to_slash_path(const std::string& text);

class fs_manager_c {
 public:
  static constexpr uint32_t default_rotation_ms = 3000;
  // The shortest pause between two rotations, whatever the period says.
  static constexpr uint32_t min_rotation_pause_ms = 100;
  static constexpr uint32_t idle_ms = 3000;
  static constexpr uint32_t inject_buffer_size = 131072;

  // The event buffers of the two event threads, one each, 16384 bytes.
  class fsmon_buffer_mng_c {
   public:
    fsmon_buffer_mng_c();
    unsigned char* general() { return _general.get(); }
    unsigned char* notification() { return _notification.get(); }

   private:
    std::unique_ptr<unsigned char[]> _general;
    std::unique_ptr<unsigned char[]> _notification;
  };

  fs_manager_c();
  virtual ~fs_manager_c();
  fs_manager_c(const fs_manager_c&) = delete;
  fs_manager_c& operator=(const fs_manager_c&) = delete;

  // ---- driver life
  bool load_driver();
  bool unload_driver();
  bool unload_tdx_driver();
  // The change-block-tracking filter's unload: the driver forgets its groups
  // for good, so every observer goes and the volume database empties.
  bool unload_cbt_driver();
  bool _configure_driver();
  // Loads the driver, takes a filter handle, connects the port and configures
  // the driver, as the first add_root_dirs does.
  bool connect_driver();
  // Rebuilds the observers from the restart records; switches the restart state on.
  virtual bool recollect();
  void create_all_threads();
  void _start_threads();
  void _stop_threads();
  void _update_ge_thread(bool suspend);
  void suspend_threads(bool suspend);
  void suspend_rotation(bool suspend);
  void suspend_notifications(bool suspend);
  void set_general_events_only(bool on) { _general_events_only = on; }
  bool is_driver_connected() const { return _driver_connected; }
  uint32_t rotation_period_ms() const { return _rotation_ms; }
  // Which threads exist, and which of them are paused (general, notification, rotation).
  bool threads_exist(bool* general, bool* notification, bool* rotation) const;
  void threads_paused(bool* general, bool* notification, bool* rotation);

  // ---- observers and volumes
  uint16_t create_observer();
  uint16_t first_observer_id();
  bool delete_observer(uint16_t observer_id);
  // The caller holds the observer lock.
  fs_observer_c* _find_observer(uint16_t observer_id) REQUIRES_SHARED(_observer_lock);
  fs_volume_info_s* _add_volume_to_db(uint16_t observer_id, const char* path);
  // Releases the volume (observer 0): by the GUID name of the path, else by id.
  void _assign_volume_to_observer(const char* path, uint16_t volume_id);
  uint16_t add_volume_to_observer(uint16_t observer_id, const char* path);
  bool remove_volume(uint16_t observer_id, const char* path, uint16_t volume_id);
  uint16_t get_volume_id(const char* path);
  uint16_t get_volume_observer_id(const char* path);
  uint16_t _get_observer_id(uint32_t id, bool by_scenario);
  bool set_collector_dir(uint16_t observer_id, const char* directory);
  std::string get_collector_dir(uint16_t observer_id);
  bool set_observer_journal_directory(uint16_t observer_id, const char* directory);
  bool set_observer_flags(uint16_t observer_id, uint32_t flags);
  uint32_t get_observer_flags(uint16_t observer_id);
  void list_observer_volumes(uint16_t observer_id, std::vector<std::string>* out);
  bool list_volume_root_dirs(uint16_t volume_id, std::vector<std::string>* out);

  // ---- scenarios
  // mode 1 online, 2 rewind; the roots of one volume next to each other.
  bool add_root_dirs(const std::vector<fs_scenario_root_s>& roots, uint32_t flags, uint32_t scenario_id,
                     uint32_t mode);
  bool remove_scenario(uint32_t scenario_id);
  bool change_scenario_state(uint32_t scenario_id, uint32_t request_kind, bool value);
  bool write_user_event(uint16_t observer_id, const char* text, uint32_t scenario_id, uint32_t kind,
                        uint64_t* answer);
  bool write_application_event(uint16_t observer_id, const char* first, const char* second, uint32_t scenario_id,
                               uint32_t code, uint64_t value, uint64_t* answer);
  bool rotate_now(uint16_t observer_id, uint64_t* value);
  bool inject(uint32_t scenario_id);
  bool add_sync_table_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries);
  bool drop_sync_tables(uint32_t scenario_id);
  bool set_sync_entry_offset(uint64_t sync_entry_id, int64_t offset);
  bool get_file_handle(const char* path, uint64_t* handle);
  bool del_file_handle(uint64_t handle, uint32_t process_id);
  // A descriptor (the caller's) of a directory as the driver reaches it,
  // beneath its capture; -1 when the driver gives none.
  int open_beneath_capture(const std::string& dir);
  bool set_extra_parameter(uint32_t value);

  // ---- the driver's output (one event per call; the threads call them)
  bool _handle_next_general_event();
  bool _handle_next_notify_event();
  void _rotate_journals();
  // Also takes the driver back once it answers again after a loss.
  void _check_driver_resident();
  // The driver lost its instances (its daemon ended) and is not yet back.
  bool driver_lost() const { return _lost; }

 protected:
  // What the monitor makes of the driver's output; here printed.
  virtual void _on_new_journal(const char* path, uint16_t observer_id);
  virtual void _on_error(const message_c& message, uint16_t observer_id);
  virtual void _on_notify_event(unsigned char* record);
  virtual void _on_driver_error() {}
  // Changes of the group (0: of every group) reached the volume and no
  // journal holds them: in the files named (the journals' form of their
  // names), or, with none named, in any file.
  virtual void _on_changes_lost(uint16_t observer_id, const std::string& text,
                                const std::vector<std::string>& names) {}
  // The driver is back after a loss, every group and root directory
  // registered again; what it captured, or missed, in between is unknown.
  virtual void _on_driver_back() {}

 private:
  struct thread_s;
  static void _static_ge_thread_entry(void* self);
  static void _static_notify_thread_entry(void* self);
  static void _static_rotation_thread_entry(void* self);
  void _event_loop(thread_s& t, const char* event_name, bool general);
  void _rotation_loop();
  void _pause(thread_s& t, uint32_t ms);
  void _wait_paused(thread_s& t);
  void _pause_thread(thread_s& t, bool suspend);
  void _stop_thread(thread_s& t);
  uint16_t _new_volume_id(const std::string& guid);
  fs_volume_info_s* _find_volume_locked(const char* path, uint16_t volume_id);
  bool _driver_detached();
  bool _reattach_driver();
  void _release_observer_volumes(const std::vector<std::string>& guids);

  bool _general_events_only = false;
  std::atomic<uint32_t> _rotation_ms{default_rotation_ms};
  std::unique_ptr<thread_s> _general;
  std::unique_ptr<thread_s> _notification;
  std::unique_ptr<thread_s> _rotation;

  single_writer_multi_reader_c _observer_lock;
  // Shared: a rotation keeps its observer while it waits for the driver
  // without the lock.
  std::map<uint16_t, std::shared_ptr<fs_observer_c>> _observers GUARDED_BY(_observer_lock);

  std::mutex _db_lock;
  std::map<std::string, std::unique_ptr<fs_volume_info_s>> _volumes;  // by GUID name

  mtk_crit_section_c _pairs_lock;
  std::vector<std::pair<uint32_t, uint16_t>> _pairs GUARDED_BY(_pairs_lock);  // scenario, observer

  std::atomic<bool> _driver_connected{false};
  fs_drv_connection _port{vaze_port_name};
  plat::filter_handle_t _filter = nullptr;  // under the resident check's lock
  std::unique_ptr<fs_driver_resident_check_c> _resident;
  std::atomic<bool> _lost{false};  // set on a loss, cleared when reattached or unloaded
  fsmon_buffer_mng_c _buffers;
};
