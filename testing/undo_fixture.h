// A replica that keeps undo information: the executor fixture's host with
// "DataRewind" on, its spool on drive C, journals written with the journal
// writer and applied through a replica journal manager, and snapshots of the
// replica tree (names, kinds, modes, sizes, bytes, times, links, extended
// attributes) to compare before a journal and after its rewind.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "journal_exec/journal_manager.h"
#include "journal_exec/journal_stats.h"
#include "platform/fault_fs.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "scenario_conf/vkf_rows.h"

namespace executor_test {

// 2024-01-01 as a Windows file time.
constexpr uint64_t t2024 = (1704067200ull + 11644473600ull) * 10000000ull;

struct entry_s {
  std::string kind;  // "f", "d", "l"
  unsigned mode = 0;
  std::string content;     // bytes, or the link's target
  long long mtime = 0;     // files only
  std::string link_group;  // the first name of a file with more links
  std::string xattrs;
  bool operator==(const entry_s&) const = default;
};
using tree_t = std::map<std::string, entry_s>;

inline std::ostream& operator<<(std::ostream& o, const entry_s& e) {
  return o << e.kind << " mode " << std::oct << e.mode << std::dec << " size " << e.content.size() << " mtime "
           << e.mtime << " link " << e.link_group << " xattrs " << e.xattrs.size();
}

class undo_fixture_c : public executor_fixture_c {
 protected:
  void SetUp() override {
    executor_fixture_c::SetUp();
    undo_settings();
  }
  void undo_settings() {
    ASSERT_TRUE(conf->set_host_data(host_row::port, replica, vkf_value_c("25000")));
    ASSERT_TRUE(conf->set_host_data(host_row::spool_directory, replica, vkf_value_c("C:/spool")));
    set_host_flag(host_row::data_rewind, true);
    // The machine's own free space plays no part unless a test states one.
    ASSERT_TRUE(conf->set_host_data(host_row::free_space_threshold, replica, vkf_value_c("0")));
  }
  void TearDown() override {
    manager.reset();
    stats.reset();
    executor_fixture_c::TearDown();
  }
  void make_manager() {
    manager.reset();
    stats = std::make_unique<journal_stats_c>(conf.get(), replica);
    manager = std::make_unique<journal_manager_c>(conf.get(), replica, stats.get());
    manager->set_notify_all(&executor_fixture_c::record_notice, this);
  }
  std::string undo_dir() {
    std::string d;
    undo_journal_manager_c::obtain_undo_dir_path(&d, conf.get(), replica);
    return d;
  }
  std::string host(const std::string& engine) {
    std::string h;
    plat::map_engine_path(engine, &h, false);
    return h;
  }
  std::vector<std::string> notice_ids() const {
    std::vector<std::string> out;
    for (const notice_s& n : notices) out.push_back(n.id);
    return out;
  }

  // ---- journals
  uint64_t next_id = 100;
  template <class E>
  E& add(std::vector<std::unique_ptr<journal_event_c>>& list, uint8_t type, const char* name, uint16_t root = 1) {
    auto e = std::make_unique<E>();
    e->clear();
    e->type = type;
    e->event_id = ++next_id;
    e->root_index = root;
    e->set_name(name);
    e->time = t2024;
    E& ref = *e;
    list.push_back(std::move(e));
    return ref;
  }
  void open_ev(std::vector<std::unique_ptr<journal_event_c>>& l, const char* name) { add<open_event_c>(l, 1, name); }
  void close_ev(std::vector<std::unique_ptr<journal_event_c>>& l, const char* name) { add<close_event_c>(l, 4, name); }
  void write_data(std::vector<std::unique_ptr<journal_event_c>>& l, const char* name, uint64_t offset,
                  const std::string& bytes) {
    auto& w = add<write_event_c>(l, 2, name);
    _kept.push_back(bytes);
    w.write_offset = offset;
    w.data = reinterpret_cast<const unsigned char*>(_kept.back().data());
    w.data_length = w.written_size = static_cast<uint32_t>(bytes.size());
  }
  void write_journal(const std::string& path, std::vector<std::unique_ptr<journal_event_c>>& events,
                     bool windows = false, uint64_t timestamp = 1704067200) {
    journal_writer_c w;
    ASSERT_TRUE(w.open(path.c_str(), timestamp, windows ? journal_header_s::flag_windows : 0));
    for (auto& e : events) ASSERT_TRUE(w.append(e.get())) << int(e->type);
    ASSERT_TRUE(w.close());
  }
  // The records of an undo journal, newest first: type and event id.
  static std::vector<std::pair<int, uint64_t>> records_of(const std::string& path) {
    std::vector<std::pair<int, uint64_t>> out;
    undo_journal_reader_c r(path.c_str());
    while (journal_event_c* e = r.read_event_header(false)) out.emplace_back(e->type, e->event_id);
    return out;
  }

  // Applies the journal in a child process that ends itself (SIGKILL) right
  // after its nth step of the kind (0: never), through the seam `seam` makes
  // in the child (null: a plain fault seam); *steps: the steps of that kind
  // of a child that finished.
  bool apply_until_step(const std::string& journal, plat::crash_on_e on, uint64_t nth, bool* finished,
                        uint64_t* steps, const std::function<std::unique_ptr<plat::fault_fs_c>()>& seam = nullptr) {
    const std::string count = _root + "/crash_steps";
    std::filesystem::remove(count);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::unique_ptr<plat::fault_fs_c> faults = seam ? seam() : std::make_unique<plat::fault_fs_c>();
      faults->crash_after(nth ? nth : UINT64_MAX, "*", on);
      plat::fs_scope_c installed(*faults);
      journal_manager_c m(conf.get(), replica, nullptr);
      m.execute_journal(journal.c_str(), false);
      std::ofstream(count) << faults->crash_steps();
      ::_exit(0);
    }
    if (pid < 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (*finished) std::ifstream(count) >> *steps;
    return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  // ---- the replica tree
  tree_t snapshot(const std::string& dir) {
    tree_t out;
    std::map<std::pair<dev_t, ino_t>, std::string> inodes;
    std::vector<std::string> names;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      names.push_back(it->path().string());
    std::sort(names.begin(), names.end());
    for (const std::string& p : names) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      entry_s e;
      e.mode = st.st_mode & 07777;
      if (S_ISDIR(st.st_mode)) {
        e.kind = "d";
      } else if (S_ISLNK(st.st_mode)) {
        e.kind = "l";
        char t[4096] = {};
        e.content.assign(t, size_t(::readlink(p.c_str(), t, sizeof t - 1)));
      } else {
        e.kind = "f";
        e.content = read_file(p);
        e.mtime = st.st_mtim.tv_sec;
        if (st.st_nlink > 1) {
          auto [at, fresh] = inodes.emplace(std::make_pair(st.st_dev, st.st_ino), p.substr(dir.size()));
          e.link_group = at->second;
        }
      }
      char list[4096];
      const ssize_t n = ::llistxattr(p.c_str(), list, sizeof list);
      for (ssize_t i = 0; i > -1 && i < n; i += ssize_t(std::strlen(list + i)) + 1) {
        char value[4096];
        const ssize_t v = ::lgetxattr(p.c_str(), list + i, value, sizeof value);
        const std::string text(value, size_t(v > 0 ? v : 0));
        // No attribute word and an empty one say the same.
        if (std::string(list + i) == "user.zk.attributes" && text.find_first_not_of('\0') == std::string::npos)
          continue;
        e.xattrs += std::string(list + i) + "=" + text + ";";
      }
      std::vector<plat::named_stream_s> streams;
      if (e.kind == "f" && plat::list_named_streams(p, &streams))
        for (const auto& s : streams) {
          std::string data;
          plat::named_stream_path(p, s.name, false, &data);
          e.xattrs += ":" + s.name + "=" + read_file(data) + ";";
        }
      out[p.substr(dir.size())] = e;
    }
    return out;
  }
  tree_t replica_tree() { return snapshot(_root + "/drives/D/data"); }

  std::unique_ptr<journal_stats_c> stats;
  std::unique_ptr<journal_manager_c> manager;
  // Data of the events built here; a list never moves its strings.
  std::list<std::string> _kept;
};

}  // namespace executor_test
