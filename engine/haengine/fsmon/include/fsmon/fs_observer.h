// The engine's mirror of one journal group of the driver: its id, journal
// directory, flags, mode, volumes with their root directories, and its own
// connection to the driver's port. The driver manager creates, lists and
// deletes observers; an observer turns its calls into driver requests.
//
//   fs_observer_c obs;                    // takes the next group id
//   obs.set_directory("C:/spool/VAZE/collector1/");
//   obs.add_volume(&volume);
//   if (obs.start(1) && obs.add_root_dirs(roots, 40, 0)) ...;
//
// Locks: the state lock guards directory, flags, started and mode (its
// writer may also read); the volume list and each volume entry have their
// own, always taken in that order; the rotation lock is held for writing for
// a whole journal rotation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/fs_drv_connection.h"
#include "fsmon/fs_revival.h"
#include "fsmon/fs_root_dirs.h"
#include "mtk/rwlock.h"

class fs_observer_c {
 public:
  // The group's directory as the driver's create-group request carries it.
  static constexpr size_t max_directory = fs_revival_c::max_directory;
  static constexpr uint32_t rotate_pause_ms = 1100;

  fs_observer_c();
  ~fs_observer_c();
  fs_observer_c(const fs_observer_c&) = delete;
  fs_observer_c& operator=(const fs_observer_c&) = delete;

  uint16_t get_id() const { return _id; }
  bool set_directory(const char* path);
  std::string get_directory() const;
  // Only while not started.
  bool set_flags(uint32_t flags);
  uint32_t get_flags() const;
  bool is_started() const;
  uint32_t get_mode() const;

  void add_volume(const fs_volume_info_s* volume);
  void list_volumes(std::vector<std::string>* out) const;
  fs_root_dirs_on_volume_c* find_volume(uint16_t volume_id) const;
  bool has_root_dirs() const;
  // The first root directory of the scenario on the volume whose pattern occurs in path; 0 when none.
  uint16_t find_root_dir_id(uint16_t volume_id, uint32_t scenario_id, const char* path) const;
  bool list_root_dirs(uint16_t volume_id, std::vector<std::string>* out) const;

  // Creates the group in the driver (mode 1 online, 2 rewind).
  bool start(uint32_t mode);
  // The roots of one volume lie next to each other in the list.
  bool add_root_dirs(const std::vector<fs_scenario_root_s>& roots, uint32_t scenario_id, uint32_t options);
  bool stop_scenario(uint32_t scenario_id);
  // By GUID path when one is given (case ignored), else by volume id.
  bool remove_volume(const char* path, uint16_t volume_id);
  // Deletes the group when it holds no root directory.
  bool stop();
  // Asks the driver to close its journal; with a value, waits 1100 ms before
  // and after and gives the reply's big-endian stamp.
  bool rotate_journal(uint64_t* value = nullptr);
  // Rebuilds the observer from its group record ("@<id>", the op_create_group message).
  bool recollect(const char* value_name, const void* bytes, size_t length);

  // The driver was unloaded and forgot the group: the connection closes and
  // the observer is not started; its volumes and root directories stay.
  void forget_group();
  // The driver came back without the group (its daemon ended and started
  // again): a connection of its own again, the group made again under its id,
  // directory, flags and mode, and every root directory it held added again.
  bool restore_group();

  fs_drv_connection* connection() { return &_connection; }
  single_writer_multi_reader_c& rotation_lock() { return _rotation_lock; }

 private:
  void _sleep(uint32_t ms);

  uint16_t _id;
  mutable std::mutex _volumes_lock;
  std::vector<std::unique_ptr<fs_root_dirs_on_volume_c>> _volumes;
  mutable single_writer_multi_reader_c _state_lock;
  std::string _directory GUARDED_BY(_state_lock);
  uint32_t _flags GUARDED_BY(_state_lock) = 0;
  bool _started GUARDED_BY(_state_lock) = false;
  uint32_t _mode GUARDED_BY(_state_lock) = 0;
  single_writer_multi_reader_c _rotation_lock;
  fs_drv_connection _connection{vaze_port_name};
};

// The engine's group ids (fsmon_env.h): the next one, and raising the last one
// given out to at least a stored id.
uint16_t fs_next_group_id();
void fs_raise_group_id(uint16_t at_least);
