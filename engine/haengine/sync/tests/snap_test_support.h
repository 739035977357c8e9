// Helpers of the snapshot tests: reading a snapshot back, writing small
// snapshots by hand, and a snapshot that records what the comparison reports.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sync/dir_snapshot.h"

// Exposes the readers.
class probe_c : public dir_snapshot_c {
 public:
  probe_c(const std::atomic<bool>* stop = nullptr) : dir_snapshot_c(7, 0, stop, 0) {}
  struct rec_s {
    std::string name;
    uint8_t flags;
    char origin;
    int64_t mtime;
    int32_t uid, gid;
    uint32_t mode;
    uint64_t size, content, acl;
    std::string link;
    bool has_sd;
    uint32_t hostmode = 0;
  };
  // Every record of the file, or false when it does not read to the end.
  bool read_all(const std::string& path, std::vector<rec_s>* out) {
    set_path(path);
    out->clear();
    if (!_open_outp_file(0)) return false;
    try {
      _load_header();
      repl_file_c r;
      std::string dir;
      while (_retrieve_repl_item(&r, &dir)) {
        out->push_back({r.name.c_str(), r.flags, r.origin, r.mtime, r.uid, r.gid, r.mode.mode(), r.size,
                        r.content_digest, r.acl_digest, r.link_target.c_str(), r.sd != nullptr, r.mode.hostmode()});
      }
    } catch (bool) {
      _file.reset();
      return false;
    }
    _file.reset();
    return true;
  }
};

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A record to write by hand.
struct hand_rec_s {
  std::string name;  // relative path for directories, last component for files
  bool dir = false;
  uint64_t size = 0;
  int64_t mtime = 1000;
  uint64_t content = 0;
  uint32_t extra_mode = 0;
  uint8_t flags = 0;  // 0x40 for a directory not listed
  std::string link{};
  uint64_t acl = 0;
  bool raw_name = false;  // the name written as it is
};

// Writes one record (content mode 3, ACL mode 3: digests as held).
inline void write_hand_record(snap_file_c& f, const hand_rec_s& h) {
  repl_file_c r;
  r.mode.set_hostmode(h.dir ? 0x10 : 0x80);
  r.mode.set_zkmode(r.mode.mode() | h.extra_mode);
  r.name << h.name.c_str();
  r.size = h.size;
  r.mtime = h.mtime;
  r.content_digest = h.content;
  r.acl_digest = h.acl;
  r.flags = h.flags;
  if (!h.link.empty()) r.link_target << h.link.c_str();
  if (h.raw_name) {
    f.write_text(h.name);
    r._write(f, true, 3, 3);
  } else {
    r.write_record(f, true, 3, 3);
  }
}

// Writes a snapshot of the records.
inline void write_hand_snapshot(const std::string& path, const std::vector<hand_rec_s>& recs, uint8_t acl_flag = 0) {
  snap_file_c f;
  ASSERT_TRUE(f.open(path, snap_file_c::open_new));
  write_snapshot_header(f, 0, acl_flag, 0, 0);
  for (const auto& h : recs) write_hand_record(f, h);
  write_end_marker(f);
  ASSERT_TRUE(f.close());
}

// Records what the comparison reports.
class recorder_c : public dir_snapshot_c {
 public:
  explicit recorder_c(const std::atomic<bool>* stop = nullptr) : dir_snapshot_c(7, 0, stop, 0) {}
  std::vector<std::string> events;
  int completed = 0;
  void _new_file_event(int code, repl_file_c* replica, repl_file_c* master) override {
    events.push_back("F" + std::to_string(code) + " " + (replica ? replica->name.c_str() : "-") + " " +
                     (master ? master->name.c_str() : "-"));
  }
  void _new_dir_event(int code, repl_file_c* first, repl_file_c* second) override {
    events.push_back("D" + std::to_string(code) + " " + (first ? first->name.c_str() : "-") + " " +
                     (second ? second->name.c_str() : "-"));
  }
  void _on_completed_diff() override { ++completed; }
};
