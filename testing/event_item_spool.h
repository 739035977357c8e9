// Event-items files in a spool directory with reference counts, as
// scheduled replication keeps them: a file goes at its last release.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "journal/consolidated_map.h"
#include "journal/event_items.h"
#include "journal/journal_content_map.h"
#include "utl/packet_maker.h"
#include "platform/host_root.h"

// Stands in for the file keeper and the map sender of scheduled replication, with real files on
// disk and counters a test can read. A spool file starts with one reference, gains and loses them
// by name, and is deleted with its entry when the count reaches zero, leaving only its last size
// behind. The map sender keeps the maps it receives, so a test can look into them after the run.
// Two free functions turn results into comparable values: an item into one line of text, a map
// into the journal bytes its packets make up.
class changes_manager_c;

class spool_manipulator_c : public event_item_file_manipulator_c {
 public:
  // host_of gives the host file of a path below "C:/".
  explicit spool_manipulator_c(std::function<std::string(const std::string&)> host_of) : _host_of(std::move(host_of)) {}
  // With refuse_files set this fails before a file is made, and name keeps its old value.
  bool get_file(std::string* name) override {
    if (refuse_files) return false;
    *name = put_file("");
    return true;
  }
  // Only a file still held can gain a reference: the last release erases the entry, so a deleted
  // name is refused here and not revived.
  bool add_file_ref(const std::string& name) override {
    auto it = _refs.find(name);
    if (it == _refs.end()) return false;
    ++it->second;
    return true;
  }
  bool release_file(const std::string& name) override {
    auto it = _refs.find(name);
    // A second release after the last one finds no entry and lands here too; it marks the test
    // failed but lets it run on.
    if (it == _refs.end() || it->second <= 0) {
      ADD_FAILURE() << "release of " << name << " without a reference";
      return false;
    }
    if (--it->second == 0) {
      const std::string host = _host(name);
      struct stat st{};
      // The size has to be read before the removal below. A file that is already gone is recorded
      // as ~0ull, which keeps it apart from an empty one, recorded as 0.
      deleted_sizes[name] = ::stat(host.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
      std::remove(host.c_str());
      _refs.erase(it);
    }
    return true;
  }
  bool on_change_tree(changes_manager_c* t) override {
    ++tree_hooks;
    hooked_tree = t;
    return true;
  }
  bool on_auto_recover_complete() override {
    ++auto_recover_calls;
    return true;
  }

  // A file of these bytes holding one reference, as get_file makes them.
  std::string put_file(const std::string& bytes) {
    // The number only grows, so a name is not used again after its file is deleted and each entry
    // of deleted_sizes stands for one file. The first is "C:/spool/items_1.17".
    const std::string rel = "spool/items_" + std::to_string(++_made) + ".17";
    plat::make_dirs(_host_of("spool"));
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the name is handed on.
    std::ofstream(_host_of(rel), std::ios::binary) << bytes;
    _refs["C:/" + rel] = 1;
    return "C:/" + rel;
  }
  int refs(const std::string& name) const {
    auto it = _refs.find(name);
    return it == _refs.end() ? 0 : it->second;
  }
  size_t files() const { return _refs.size(); }

  bool refuse_files = false;
  int tree_hooks = 0;
  int auto_recover_calls = 0;
  changes_manager_c* hooked_tree = nullptr;
  std::map<std::string, uint64_t> deleted_sizes;

 private:
  // Cuts the three characters of "C:/": "C:/spool/items_1.17" becomes "spool/items_1.17". A name
  // shorter than that makes substr throw.
  std::string _host(const std::string& name) const { return _host_of(name.substr(3)); }
  std::function<std::string(const std::string&)> _host_of;
  std::map<std::string, int> _refs;
  int _made = 0;
};

// Keeps the maps it is given, as a map sender of scheduled replication.
class kept_maps_c : public map_sender_c {
 public:
  bool make_file_name(std::string* name) override {
    *name = "C:/spool/" + std::to_string(++made) + ".16";
    return true;
  }
  bool send_map(journal_consolidate_content_map_c* map, int64_t, uint64_t items_read) override {
    // Takes ownership of the map, which is deleted with this object; items holds its read count at
    // the same index.
    maps.emplace_back(map);
    items.push_back(items_read);
    return true;
  }
  // A negative stop_after never stops, 0 stops before the first map, 2 once two maps are kept.
  bool is_stopped() override { return stop_after >= 0 && int(maps.size()) >= stop_after; }
  bool has_receivers() override { return true; }
  std::vector<std::unique_ptr<journal_consolidate_content_map_c>> maps;
  std::vector<uint64_t> items;
  int made = 0;
  int stop_after = -1;
};

// An item as one line: type, root:path, its own fields; with full its number, time and transaction.
inline std::string describe_item(const event_item_c& i, bool full = false) {
  // Holds only the numeric fields, which have a bounded length; paths go straight into s.
  char b[256];
  std::string s = std::to_string(i.type()) + " " + std::to_string(i.root_index) + ":" +
                  (i.path.size() > 64 ? "<" + std::to_string(i.path.size()) + ">" : i.path);
  switch (i.type()) {
    case jtype::create:
      std::snprintf(b, sizeof b, " mode=%x", static_cast<const create_event_item_c&>(i).mode);
      break;
    case jtype::write: {
      auto& w = static_cast<const write_event_item_c&>(i);
      std::snprintf(b, sizeof b, " @%llu+%u", static_cast<unsigned long long>(w.offset), w.length);
      break;
    }
    case jtype::truncate:
      std::snprintf(b, sizeof b, " size=%llu",
                    static_cast<unsigned long long>(static_cast<const truncate_event_item_c&>(i).size));
      break;
    case jtype::remove: std::snprintf(b, sizeof b, " dir=%d", i.is_dir()); break;
    case jtype::rename: {
      const std::string second = i.second_path();
      // A long second path keeps its last character after the length: 300 characters ending in "b"
      // give "<300>b", so names of equal length can still be told apart.
      s += "->" + std::to_string(i.second_root_index()) + ":" +
           (second.size() > 64 ? "<" + std::to_string(second.size()) + ">" + second.substr(second.size() - 1) : second);
      std::snprintf(b, sizeof b, " dir=%d", i.is_dir());
      break;
    }
    case jtype::change_attributes:
      std::snprintf(b, sizeof b, " mode=%x", static_cast<const change_attributes_event_item_c&>(i).mode);
      break;
    case jtype::change_security: {
      auto& c = static_cast<const change_security_event_item_c&>(i);
      std::snprintf(b, sizeof b, " info=%u dir=%u flag=%u", c.security_info, c.dir, c.security_flag);
      break;
    }
    case jtype::user: {
      auto& u = static_cast<const usr_event_item_c&>(i);
      std::snprintf(b, sizeof b, " id=%u type=%u", u.user_id, u.user_type);
      break;
    }
    case jtype::set_zero_data: {
      auto& z = static_cast<const set_zero_data_event_item_c&>(i);
      std::snprintf(b, sizeof b, " %llu-%llu", static_cast<unsigned long long>(z.offset),
                    static_cast<unsigned long long>(z.end));
      break;
    }
    // b is appended below whatever the type, so it must be a valid empty string here.
    default: b[0] = 0;
  }
  s += b;
  if (full)
    s += " #" + std::to_string(i.event_id) + " t" + std::to_string(i.time) + " x" + std::to_string(i.transaction_id);
  return s;
}

// The bytes a kid sends for the map: a journal as the replica receives it.
inline bool pack_map_as_journal(content_map_c* map, std::string* out, uint64_t packet = 65536) {
  std::unique_ptr<base_packets_maker_c> pm(map->create_packets_maker(map, packet, true));
  if (!pm) return false;
  std::vector<char> buf(pm->get_buffer_length());
  bool last = false;
  // The guard ends a packet maker that never reports its last packet; the result is then false.
  for (int guard = 0; !last && guard < 100000; ++guard) {
    // n goes in as the buffer's capacity and comes back as the bytes filled, so it is set anew for
    // each packet.
    uint64_t n = buf.size(), consumed = 0;
    uint32_t count = 0;
    if (!pm->get_next_packet(buf.data(), &n, &last, &count, &consumed)) return false;
    // Appends without clearing: out keeps what it held before, and the packets already taken if a
    // later one fails.
    out->append(buf.data(), n);
  }
  return last;
}
