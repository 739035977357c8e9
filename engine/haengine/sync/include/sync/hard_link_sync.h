// Hard links during a comparison: both hosts exchange their hard-link
// information per root directory ("Hardlinkinfo" files); the first link of a
// group that the comparison synchronises is recorded, and every later link of
// the group points at it, so the replica gets one file with several names.
//
//   hlink_sync_manager_c links(&manager, &host, true);    // the master's side
//   links.add_peer_hlink_file(file);                     // from the replica
//   links.process_peer_hlink_file(0);                    // before comparing root 0
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class file_sync_host_i;
class repl_file_c;
class sync_manager_c;
class z_spool_file_c;

class hlink_sync_manager_c {
 public:
  // local_side: true when the comparing host is the sending side.
  hlink_sync_manager_c(sync_manager_c* driver, file_sync_host_i* host, bool local_side);
  virtual ~hlink_sync_manager_c();
  hlink_sync_manager_c(const hlink_sync_manager_c&) = delete;
  hlink_sync_manager_c& operator=(const hlink_sync_manager_c&) = delete;

  // Takes the file; null is ignored.
  void add_peer_hlink_file(z_spool_file_c* file);
  // Merges the peer's file of root directory root into the peer's links.
  void process_peer_hlink_file(uint64_t root);
  // Sends this host's information of root directory root to recipient; with
  // keep the file stays on disk for the builder.
  void send_local_hlink_info(sync_manager_c* driver, uint64_t root, bool keep, uint64_t recipient);
  // True when the record's group already has a synchronised link; the record
  // then names it as its partner (text relative to its root, root index).
  bool check_hlink_synced_list(uint64_t root, repl_file_c* record, bool side);
  // Records the record as its group's synchronised link when it has none.
  bool update_hlink_synced_list(uint64_t root, repl_file_c* record, bool side);
  bool _build_full_path_name(uint64_t root, const repl_file_c* record, std::string* out);

  // Peer links merged so far.
  size_t peer_link_count();
  size_t waiting_files();

 private:
  // The record's group on its host; 0 when it has none.
  uint64_t _group_of(const std::string& full_path, bool own);

  sync_manager_c* _driver;
  file_sync_host_i* _host;
  bool _local_side;
  std::mutex _peer_lock;  // taken before a synchronised list's lock
  std::map<std::string, uint64_t> _peer_links;
  std::mutex _own_synced_lock;
  std::map<uint64_t, std::string> _own_synced;
  std::mutex _peer_synced_lock;
  std::map<uint64_t, std::string> _peer_synced;
  std::mutex _files_lock;
  std::vector<z_spool_file_c*> _files;
  // Own groups: device and inode of the host file, numbered on first sight.
  std::mutex _own_lock;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> _own_groups;
};
