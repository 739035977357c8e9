// The scenario state files in hidden directories of a scenario's root
// directories: ".qv_zk_prefix/stats.xml" (running, stopped or synchronising,
// and since when synchronised) with the lock file "state.lock" that the engine
// holds open as the writer, and the synchronisation-state file
// ".qv/<id>_stats.xml" of disk mode. Every file is replaced whole (temporary,
// sync, rename) inside its root directory, never through a link.
//
//   stats_saver_mgr_c::instance().create_lock(conf, host);
//   stats_saver_ex_c(conf, host).set_state(host, true);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"

class scenario_conf_c;
class utl_stream_c;
class FILE_c;
class xml_item_c;

// "Running" 0, "Stop" 1, "Sync" 2 (any case), anything else 3.
int state_from_text(const char* text);

class stats_saver_c {
 public:
  // The host's first root directory; dir_name: ".qv" or ".qv_zk_prefix". The
  // configuration is read here only: the saver writes without its lock.
  stats_saver_c(scenario_conf_c* conf, uint64_t host_index, const char* dir_name);
  virtual ~stats_saver_c();
  stats_saver_c(const stats_saver_c&) = delete;
  stats_saver_c& operator=(const stats_saver_c&) = delete;

  // The state directory; null when there is no root directory.
  const char* get_dir_path(utl_stream_c& out);
  // The file; null when there is no root directory.
  virtual const char* get_file_path(utl_stream_c& out);
  virtual bool save_sync_state(uint64_t host_index, bool synced, int64_t time);
  // The whole text as the file.
  virtual bool save_text(const std::string& text);
  void remove_file();

  uint32_t scenario_id() const { return _scenario_id; }
  const std::string& root_dir() const { return _root; }
  void set_root_dir(const std::string& root) { _root = root; }

 protected:
  // The file's name in the state directory.
  virtual std::string _file_name();
  // The current document of the file (a new "stats_saver" root when it is
  // missing or does not parse) changed by edit, then written.
  template <class F>
  bool _update(F edit);
  uint64_t _host_index;
  // The host's root directories up to the master's count; empty where the host has none.
  std::vector<std::string> _roots;
  uint32_t _scenario_id = 0;
  std::string _root;
  std::string _dir_name;
  std::string _scenario_name;
};

class stats_saver_ex_c : public stats_saver_c {
 public:
  stats_saver_ex_c(scenario_conf_c* conf, uint64_t host_index);
  const char* get_file_path(utl_stream_c& out) override;
  // Synchronised: "Running"; else "Sync"; in every root directory.
  bool save_sync_state(uint64_t host_index, bool synced, int64_t time) override;
  bool save_text(const std::string& text) override;
  // "Running" or "Stop" in every root directory ("Sync" stays when running is asked).
  virtual bool set_state(uint64_t host_index, bool running);
  virtual bool _set_state(uint64_t host_index, bool running);
  virtual bool _set_sync_state(uint64_t host_index, bool synced, int64_t time);
  // One state file (root: a root directory's engine path).
  static bool _get_state_timestamp(const std::string& root, int& state, int64_t& time, bool& synced);
  // The state file under the parent directory of the first root directory.
  bool get_parent_file_path(utl_stream_c& out);
  // The newer of the own and the parent's state file.
  bool get_sync_state(int& state, bool& synced);

 protected:
  std::string _file_name() override;

 private:
  template <class F>
  bool _each_root_dir(F step, bool stop_at_failure);
  bool _all_root_dirs = true;
};

class stats_saver_lock_c {
 public:
  // Makes the state directory of the host's first root directory.
  stats_saver_lock_c(scenario_conf_c* conf, uint64_t host_index);
  stats_saver_lock_c(uint32_t scenario_id, const std::string& root);
  ~stats_saver_lock_c();
  stats_saver_lock_c(const stats_saver_lock_c&) = delete;
  stats_saver_lock_c& operator=(const stats_saver_lock_c&) = delete;

  // A writer keeps every other writer out until unlock; readers open alongside.
  bool lock(bool writer);
  bool writer_lock() { return lock(true); }
  bool reader_lock() { return lock(false); }
  void unlock();
  bool lock_file_exists();
  const std::string& get_lock_file_path() const { return _lock_path; }
  const std::string& root_dir() const { return _root; }

 private:
  void _make_dir();
  uint32_t _scenario_id;
  std::string _root;
  std::string _dir_path;
  std::string _lock_path;
  bool _writer = false;
  std::unique_ptr<FILE_c> _file;
};

// The writer locks this process holds, one per root directory; kept until the
// process ends.
class stats_saver_mgr_c {
 public:
  static stats_saver_mgr_c& instance();
  // The writer lock of the host's first root directory, once per process
  // (paths compared without case).
  bool create_lock(scenario_conf_c* conf, uint64_t host_index);
  bool create_lock(uint32_t scenario_id, const std::string& root);
  bool release_lock(scenario_conf_c* conf, uint64_t host_index);
  size_t count();

 private:
  stats_saver_mgr_c() = default;
  mtk_crit_section_c _cs;
  std::vector<std::unique_ptr<stats_saver_lock_c>> _locks;
};
