// A raw journal as the driver could leave it, read and fanned out to a
// group of two scenarios: one on a drive with a volume mounted below its
// root, one without alternate streams and with a consolidator. The first
// byte sets the scenarios' states; the rest is the journal file, and its
// first bytes are also given as a notification record. Whatever the bytes,
// every map is handed out whole and the raw file goes with the last map.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "fsmon/fsmon_partners.h"
#include "fsmon/fsmon_scenario.h"
#include "journal/journal_reader.h"
#include "mtk/sync.h"
#include "platform/capture_protocol.h"
#include "platform/host_root.h"
#include "utl/message.h"
#include "utl/root_dir.h"

namespace {

// These names must match the volume entries written to volumes.cfg in world(), which tie each one
// to a host directory.
const char* const guid_c = "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\";
const char* const guid_m = "\\\\?\\Volume{fedcba98-7654-3210-fedc-ba9876543210}\\";

class quiet_notifier_c : public notifier_i {
 public:
  void post(int64_t, uint64_t, const char*, const std::vector<std::string>&) override {}
  void post(int64_t, uint64_t, const message_c&) override {}
};

// Stands in for a real consolidator behind scenario b: it accepts every event and keeps nothing.
// The overloads that receive path text read it to the end; those ending in _at get numbers and
// have no text to walk.
class counting_consolidator_c : public journal_consolidator_i {
 public:
  bool add_two_path_event_at(journal_event_c*, uint16_t, uint16_t, uint16_t, uint16_t,
                             journal_observer_subject_c*) override {
    return true;
  }
  bool add_two_path_event(journal_event_c*, uint16_t, const char* p, uint16_t, const char* p2,
                          journal_observer_subject_c*) override {
    return touch(p) && touch(p2);
  }
  bool add_event_at(journal_event_c*, uint16_t, uint16_t, journal_observer_subject_c*) override { return true; }
  bool add_event(journal_event_c*, uint16_t, const char* p, journal_observer_subject_c*) override { return touch(p); }
  bool add_rename_out_at(journal_event_c*, uint16_t, uint16_t, journal_observer_subject_c*) override { return true; }
  bool add_rename_out(journal_event_c*, uint16_t, const char* p, journal_observer_subject_c*) override {
    return touch(p);
  }
  void add_root_dir(const root_dir_c&) override {}
  void remove_root_index(uint16_t) override {}
  void on_error(const message_c&) override {}
  // Every path handed over is a whole text.
  static bool touch(const char* p) {
    // p is tested before p[n], so a null path counts as an empty one. Otherwise the walk ends at
    // the terminating zero.
    size_t n = 0;
    while (p && p[n]) ++n;
    return true;
  }
};

journal_consolidator_i* make_consolidator(uint32_t) { return new counting_consolidator_c; }

struct world_s {
  std::string root;
  quiet_notifier_c notifier;
  std::unique_ptr<fsmon_group_c> group;
  std::unique_ptr<fsmon_scenario_c> a, b;
};

// Built at the first input and kept for the life of the process, since the static pointer is not
// deleted. Scenarios and group therefore carry over between inputs, and each input has to set
// again whatever it varies.
world_s& world() {
  static world_s* w = [] {
    auto* w = new world_s;
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/fsmongroupfuzz.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so t holds the real directory name afterwards.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    // Set before the group, drives and scenarios are made, because their "C:" paths are looked up
    // below this root.
    plat::set_host_root(t);
    plat::make_dirs(t + "/drives/C/d/mnt/in");
    plat::make_dirs(t + "/drives/C/e");
    plat::make_dirs(t + "/drives/C/raw");
    // The drive letter and the first volume name lead to the same directory, while the second
    // volume is the d/mnt directory inside it.
    std::ofstream(t + "/volumes.cfg") << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n"
                                      << "Volume{fedcba98-7654-3210-fedc-ba9876543210} = drives/C/d/mnt\n";
    w->root = t;
    w->group = std::make_unique<fsmon_group_c>(1, &w->notifier);
    auto* c = new fsmon_drive_c(guid_c, 1, "C:\\");
    auto* m = new fsmon_drive_c(guid_m, 2, "");
    w->group->add_drive(c);
    w->group->add_drive(m);
    c->add_mounted_volume(m, "d\\mnt");
    // Scenario a covers C:/d and with it the volume mounted at d/mnt. Scenario b covers C:/e and
    // has a *.tmp file expression, so the two roots do not overlap.
    root_dir_c d("C:/d", true), e("C:/e", true);
    e._add_expression(root_dir_c::filter_c::file_regexpr, "*.tmp");
    w->a = std::make_unique<fsmon_scenario_c>(12, 1, 0, 1);
    w->a->set_partners(&w->notifier, nullptr, nullptr);
    w->b = std::make_unique<fsmon_scenario_c>(13, 1, fsmon_scenario_c::option_build_acl, 1);
    w->b->set_partners(&w->notifier, nullptr, &make_consolidator);
    // A failed setup aborts at once; otherwise later inputs would run against scenarios that were
    // not initialized.
    if (!w->a->init(12, true, false, {&d}, w->group.get(), {}) ||
        !w->b->init(13, false, true, {&e}, w->group.get(), {}))
      std::abort();
    w->group->add_scenario(w->a.get());
    w->group->add_scenario(w->b.get());
    return w;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  world_s& w = world();
  // The mode byte must exist. An input of exactly one byte is still used and gives an empty
  // journal file.
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // All three settings are written for each input, clear bits included, so nothing is left from
  // the previous one. Mode 5, for example, turns on the wait in a and the roots flag in b, and
  // turns notification mode off.
  w.a->set_wait_for_vss_event(mode & 1);
  w.a->set_notification_mode(mode & 2);
  w.b->set_capture_flags(mode & 4 ? fsmon_scenario_c::capture_flag_vss_roots : 0);
  const std::string host = w.root + "/drives/C/raw/j.jnl";
  {
    // The inner block closes the stream, so the bytes are in the file before the reader opens it.
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  {
    standard_journal_reader_c reader("C:/raw/j.jnl");
    // The journal is opened for the group first, then its events are processed in file order, then
    // it is finished. The maps are collected after that.
    w.group->start_new_journal(&reader, new mtk_ref_counter_c, "C:/raw/j.jnl");
    int guard = 0;
    while (journal_event_c* e = reader.read_event_header(false)) {
      w.group->process_journal_event(e);
      // Catches a reader that keeps returning events without reaching an end, which would
      // otherwise look like a hang.
      if (++guard > 100000) std::abort();
    }
    w.group->finish_journal();
  }
  // Both scenarios are drained until they return null. Each map belongs to this loop, and deleting
  // it gives up its share of the raw file, so the check for the file has to come after both.
  for (fsmon_scenario_c* s : {w.a.get(), w.b.get()})
    while (fsmon_jour_map_c* map = s->get_next_journal()) {
      if (map->is_empty()) std::abort();
      delete map;
    }
  // Every share is gone: so is the raw file.
  if (std::ifstream(host).good()) std::abort();
  std::vector<unsigned char> record(data + 1, data + size);
  // Input shorter than a notification is padded with zeros and longer input is cut, so the buffer
  // has exactly the size of one record.
  record.resize(plat::capture::notification_size, 0);
  w.group->on_notify_event(record.data(), size - 1);
  w.group->on_notify_event(record.data(), record.size());
  return 0;
}
