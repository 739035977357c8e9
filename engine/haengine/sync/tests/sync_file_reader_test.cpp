// A synchronisation reads the files of its snapshot after capture goes on: a
// file renamed since is read under its present name, one removed since is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal/journal_event_types.h"
#include "notifier/notif_mode.h"
#include "platform/win_error.h"
#include "sync/sync_file_reader.h"

namespace {

// One recorded change, with names relative to the case's directory; `to` is null for a removal,
// which has no second name.
struct operation_s {
  uint8_t type;
  const char* from;
  const char* to;
};

// Reads in pieces of at most 64 bytes until a read gives zero or less, so a read error ends the
// loop just as the end of the file does and shows up only as content that differs.
std::string read_all(sync_file_reader_c& r) {
  std::string s;
  char buf[64];
  for (int64_t n; (n = r.read(buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
  return s;
}

TEST(sync_file_reader, AFileIsReadWhereCaptureSawItGo) {
  struct case_s {
    const char* what;
    std::vector<operation_s> seen;  // what capture recorded since the snapshot
    const char* on_disk;            // where the file's content lies now, if anywhere
    bool opened;
  };
  const case_s cases[] = {
      {"left alone", {}, "a", true},
      {"renamed", {{jtype::rename, "a", "b"}}, "b", true},
      {"renamed twice", {{jtype::rename, "a", "b"}, {jtype::rename, "b", "c"}}, "c", true},
      {"its directory renamed", {{jtype::rename, "", "d2"}}, "d2/a", true},
      {"renamed then removed", {{jtype::rename, "a", "b"}, {jtype::remove, "b", nullptr}}, nullptr, false},
  };
  const std::string top = ::testing::TempDir() + "sync_file_reader_" + std::to_string(::getpid());
  uint32_t scenario = 900;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case takes a number of its own, 901 to 905, used both as the scenario id and as a path
    // component, so the events of one case are not recorded under another's id.
    ++scenario;
    const std::string dir = top + "/" + std::to_string(scenario) + "/d";
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(dir);
    notif_mode_n::start_sync(scenario, 1, {dir}, false);
    uint64_t handle = 0;
    for (const operation_s& o : c.seen) {
      // An empty source names the directory itself.
      const bool on_dir = *o.from == 0;
      const std::string from = on_dir ? dir : dir + "/" + o.from;
      // For "its directory renamed" (scenario 904) the target is a sibling of the directory: 904/d
      // becomes 904/d2.
      const std::string to = o.to ? (on_dir ? std::filesystem::path(dir).parent_path().string() + "/" + o.to
                                             : dir + "/" + o.to)
                                  : std::string();
      notif_event_record_s r;
      r.handle = ++handle;
      r.type = o.type;
      r.is_dir = on_dir;
      r.path = from;
      r.second_path = to;
      notif_mode_n::add_new_notification_event(scenario, 1, r);
      // The second record repeats the handle of the first, which ties the confirmation to its
      // event.
      notif_event_record_s done;
      done.handle = handle;
      done.action = notif_mode_n::action_confirm;
      notif_mode_n::add_new_notification_event(scenario, 1, done);
    }
    if (c.on_disk) {
      const std::string at = std::filesystem::path(dir).parent_path().string() + "/" +
                             (std::string(c.on_disk).find('/') == std::string::npos ? "d/" : "") + c.on_disk;
      // The renames are only reported, never done on disk, so d2 has to be made here before the
      // file can be written.
      std::filesystem::create_directories(std::filesystem::path(at).parent_path());
      std::ofstream(at) << "content";
    }
    sync_file_reader_c reader(scenario, 1);
    // The reader is asked for the snapshot's name in every case, wherever the content lies now.
    EXPECT_EQ(reader.open((dir + "/a").c_str(), "r"), c.opened);
    if (c.opened) EXPECT_EQ(read_all(reader), "content");
    else EXPECT_EQ(reader.last_error(), plat::ERROR_FILE_NOT_FOUND);
    notif_mode_n::stop_sync(scenario, 1);
  }
  std::filesystem::remove_all(top);
}

}  // namespace
