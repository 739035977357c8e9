/*
 * Checks that each kind of journal event can be undone. The main test applies a small journal
 * through the manager, looks at the record types in the undo journal it leaves, rewinds, and
 * compares the replica tree with a snapshot taken before. It runs twice, with the undo directory
 * on the root's file system and on another one. The remaining tests mostly call create_undo_event
 * directly, between opening and closing an undo journal, to see what the saving step does before
 * the event itself is executed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "undo_fixture.h"
#include "utl/hlink.h"
#include "utl/serial_data.h"
#include "utl/utl_n.h"

namespace executor_test {
namespace {

using events_t = std::vector<std::unique_ptr<journal_event_c>>;

class undo_events_test : public undo_fixture_c {
 protected:
  void SetUp() override {
    undo_fixture_c::SetUp();
    make_manager();
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on the file
  // before the time is set. The fixed old modification time matters because the tree comparison
  // includes times: a rewind that left the current time behind would show. The access time is left
  // alone.
  void put(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(d_path(rel)).parent_path());
    std::ofstream(d_path(rel), std::ios::binary) << bytes;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, d_path(rel).c_str(), times, 0);
  }
  // Gives the serialized bytes of a descriptor with one entry for Everyone. The string is built
  // with an explicit size, since the bytes may contain zeros.
  std::string descriptor(uint32_t mask) {
    sid_c everyone;
    everyone.set_values_by_Everyone();
    security_descriptor_c sd;
    sd.add_sid_to_dacl(&everyone, mask);
    base_serial_data_c bytes;
    sd.serialize(bytes, false);
    return std::string(reinterpret_cast<const char*>(bytes.get_data()), bytes.get_size());
  }
  // The event holds only a pointer to the bytes, so a copy is put in _kept, which has to live
  // until the event is written or executed.
  void security(events_t& l, const char* name, const std::string& sd) {
    auto& s = add<change_security_event_c>(l, 8, name);
    _kept.push_back(sd);
    s.security_information = 4;
    s.data = reinterpret_cast<const unsigned char*>(_kept.back().data());
    s.data_length = static_cast<uint32_t>(sd.size());
  }
};

// The undo directory beside the root (false), or on another file system
// (true: the spool on a drive of its own, in memory): what moves into it, and
// back at the rewind, is then copied across and flushed.
class undo_events_across_test : public undo_events_test, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    undo_events_test::SetUp();
    // The "beside" run keeps the manager and spool directory that the base class has set up.
    if (!GetParam()) return;
    char dir[] = "/dev/shm/ha_undo_XXXXXX";
    // mkdtemp writes the chosen name into the array, which therefore cannot be a string constant.
    // The member is set only after success, so the teardown removes nothing that was not made
    // here.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    _elsewhere = dir;
    std::ofstream(_root + "/volumes.cfg", std::ios::app) << "S: = " << _elsewhere << "\n";
    ASSERT_TRUE(conf->set_host_data(host_row::spool_directory, replica, vkf_value_c("S:/spool")));
    // The manager from the base SetUp was made before the spool directory changed, so a new one is
    // needed to use drive S.
    make_manager();
    struct stat undo {}, root {};
    ASSERT_EQ(::stat(_elsewhere.c_str(), &undo), 0);
    ASSERT_EQ(::stat(d_path("").c_str(), &root), 0);
    // On one file system a plain rename would do, and this run would pass without ever copying
    // anything across.
    ASSERT_NE(undo.st_dev, root.st_dev) << "the undo directory must lie on another file system";
  }
  void TearDown() override {
    undo_events_test::TearDown();
    if (!_elsewhere.empty()) std::filesystem::remove_all(_elsewhere);
  }
  std::string _elsewhere;
};

INSTANTIATE_TEST_SUITE_P(undo_directory, undo_events_across_test, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "elsewhere" : "beside"; });

// One row of the main test: what exists beforehand, the journal to apply, and what its undo
// journal must show. The first function may be null when the case starts from nothing.
struct case_s {
  const char* name;
  std::function<void()> before;
  std::function<void(events_t&)> events;
  // Record types the undo journal must hold, and types it must not.
  std::vector<int> with;
  std::vector<int> without;
};

// Each journal applied then rewound gives the replica tree back as it was,
// byte for byte, with names, modes, sizes, times, links and attributes.
TEST_P(undo_events_across_test, EveryEventTypeIsRewoundToTheTreeBefore) {
  // The rows run one after another in the same tree, so each uses names of its own and relies on
  // the rewind before it having left no undo journal.
  const std::vector<case_s> cases = {
      {"partial overwrite past the old end",
       [this] { put("a.txt", "0123456789"); },
       [this](events_t& l) {
         open_ev(l, "/a.txt");
         // Six bytes at offset 8 of a ten-byte file replace bytes 8 and 9 and add four more. The
         // undo therefore has to give back old bytes as well as the old length.
         write_data(l, "/a.txt", 8, "ABCDEF");
         close_ev(l, "/a.txt");
       },
       {2, 17, 4},
       {}},
      {"write past the end",
       [this] { put("b.txt", std::string(104, 'b')); },
       [this](events_t& l) {
         open_ev(l, "/b.txt");
         // The file ends at 104 and the write starts at 200, so no old byte is overwritten. A type
         // 2 record would save bytes that never existed; only the length has to be restored.
         write_data(l, "/b.txt", 200, "far");
         close_ev(l, "/b.txt");
       },
       {17},
       {2}},
      {"write into a hole",
       [this] {
         put("h.bin", "");
         // Growing an empty file with truncate makes it one hole of 65536 bytes. That changes the
         // modification time, which is why it is set once more afterwards.
         ASSERT_EQ(::truncate(d_path("h.bin").c_str(), 65536), 0);
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
         ::utimensat(AT_FDCWD, d_path("h.bin").c_str(), times, 0);
       },
       [this](events_t& l) {
         open_ev(l, "/h.bin");
         // The 4096 bytes replaced here read as zeros, so the undo records a type 22 event, set
         // zero data, instead of saving a block of zeros as type 2.
         write_data(l, "/h.bin", 8192, std::string(4096, 'x'));
         close_ev(l, "/h.bin");
       },
       {22},
       {2}},
      {"write to a new file",
       nullptr,
       [this](events_t& l) {
         // Nothing was there before, so a type 5 remove is enough to undo the create and the write
         // after it.
         add<create_event_c>(l, 0, "/n.txt").mode = mode_file;
         write_data(l, "/n.txt", 0, "fresh");
         close_ev(l, "/n.txt");
       },
       {5},
       {}},
      {"truncate down",
       [this] { put("t.txt", std::string(100, 't') + "tail"); },
       [this](events_t& l) {
         open_ev(l, "/t.txt");
         // The file has 104 bytes and keeps 10, so 94 bytes must be saved to be put back at the
         // rewind.
         add<truncate_event_c>(l, 3, "/t.txt").new_length = 10;
         close_ev(l, "/t.txt");
       },
       {16},
       {}},
      {"truncate up",
       [this] { put("u.txt", "short"); },
       [this](events_t& l) {
         open_ev(l, "/u.txt");
         // The growth from 5 to 5000 bytes loses nothing, and a type 3 truncate back to the old
         // length undoes it.
         add<truncate_event_c>(l, 3, "/u.txt").new_length = 5000;
         close_ev(l, "/u.txt");
       },
       {3},
       {}},
      {"remove of a file",
       [this] { put("r.txt", "removed"); },
       [this](events_t& l) { add<remove_event_c>(l, 5, "/r.txt"); },
       {6},
       {}},
      {"remove of a directory tree",
       [this] {
         put("tree/sub/f.txt", "deep");
         put("tree/g.txt", "g");
         ::chmod(d_path("tree/sub").c_str(), 0750);
         // The link, the attribute below and the changed directory mode are there because a copy
         // to another file system carries none of them by itself, unlike a rename.
         ASSERT_EQ(::symlink("g.txt", d_path("tree/to_g").c_str()), 0);
         ASSERT_EQ(::setxattr(d_path("tree/g.txt").c_str(), "user.note", "kept", 4, 0), 0);
       },
       [this](events_t& l) { add<remove_event_c>(l, 5, "/tree").directory = 1; },
       {0, 6},
       {}},
      {"remove of one link of a pair",
       [this] {
         put("l1.txt", "linked");
         ASSERT_EQ(::link(d_path("l1.txt").c_str(), d_path("l2.txt").c_str()), 0);
         // The executor is told that both names belong to file 9. Removing one name then loses no
         // content: the undo is a type 26 hard link to the name that stays, and a type 6 record,
         // which would move a saved file back, must not appear.
         manager->executor()->add_hlink_file_item(new hlink_file_c("D:/data/l1.txt", 9));
         manager->executor()->add_hlink_file_item(new hlink_file_c("D:/data/l2.txt", 9));
       },
       [this](events_t& l) { add<remove_event_c>(l, 5, "/l1.txt"); },
       {26},
       {6}},
      {"rename onto an existing target",
       [this] {
         // Both files must return: the source to its old name and the target with the content that
         // the rename replaced.
         put("src.txt", "source");
         put("dst.txt", "target");
       },
       [this](events_t& l) { add<rename_event_c>(l, 6, "/src.txt").set_second_name("/dst.txt", 1); },
       {6},
       {}},
      {"rename of a directory",
       [this] { put("d1/x.txt", "x"); },
       [this](events_t& l) {
         auto& r = add<rename_event_c>(l, 6, "/d1");
         r.set_second_name("/d2", 1);
         r.directory = 1;
       },
       {6},
       {}},
      {"create over an existing file",
       [this] { put("c.txt", "was here"); },
       [this](events_t& l) {
         // The undo needs two steps, a remove of the new file and a rename that brings the old one
         // back.
         add<create_event_c>(l, 0, "/c.txt").mode = mode_file;
         write_data(l, "/c.txt", 0, "new");
         close_ev(l, "/c.txt");
       },
       {5, 6},
       {}},
      {"create of a directory",
       nullptr,
       [this](events_t& l) { add<create_event_c>(l, 0, "/newdir").mode = mode_dir; },
       {5},
       {}},
      {"attributes",
       [this] { put("attr.txt", "a"); },
       [this](events_t& l) {
         auto& a = add<change_attributes_event_c>(l, 7, "/attr.txt");
         a.mode = mode_readonly;
       },
       {7},
       {}},
      {"descriptor",
       [this] {
         put("sec.txt", "s");
         events_t first;
         security(first, "/sec.txt", descriptor(0x1F01FF));
         // Executed directly and not through the manager, so this first descriptor becomes part of
         // the starting state and leaves no undo journal to be counted later.
         ASSERT_TRUE(first[0]->execute(ex.get()));
       },
       [this](events_t& l) { security(l, "/sec.txt", descriptor(0x120089)); },
       {8},
       {}},
      {"hard link over an existing name",
       [this] {
         // The event's first name is the link to be made and its second the existing file. The old
         // "taken.txt" has to be moved aside first and brought back after the link is removed.
         put("orig.txt", "o");
         put("taken.txt", "taken");
       },
       [this](events_t& l) { add<hardlink_event_c>(l, 26, "/taken.txt").set_second_name("/orig.txt", 1); },
       {5, 6},
       {}},
      {"set zero data",
       [this] { put("z.bin", std::string(20000, 'z')); },
       [this](events_t& l) {
         open_ev(l, "/z.bin");
         auto& z = add<set_zero_data_event_c>(l, 22, "/z.bin");
         // The range from 100 to 12000 holds real bytes, not a hole, so here they must be saved in
         // type 2 records.
         z.zero_offset = 100;
         z.zero_end = 12000;
         close_ev(l, "/z.bin");
       },
       {2},
       {}},
      {"a new symbolic link",
       nullptr,
       [this](events_t& l) {
         auto& k = add<set_reparse_point_c>(l, 24, "/new_link");
         k.tag = set_reparse_point_c::tag_symlink;
         // The target need not exist: a symbolic link only stores the text, and that text is what
         // the rewind is compared by.
         k.target << "somewhere";
       },
       {5},
       {}},
      {"a symbolic link over an existing file",
       [this] { put("over.txt", "was a file"); },
       [this](events_t& l) {
         auto& k = add<set_reparse_point_c>(l, 24, "/over.txt");
         k.tag = set_reparse_point_c::tag_symlink;
         k.target << "elsewhere";
       },
       {5, 6},
       {}},
      {"remove of a symbolic link",
       [this] { ASSERT_EQ(::symlink("target", d_path("old_link").c_str()), 0); },
       [this](events_t& l) { add<remove_event_c>(l, 5, "/old_link"); },
       {6},
       {}},
      {"named stream removed",
       [this] {
         put("st.txt", "host");
         events_t first;
         write_data(first, "/st.txt:meta", 0, "stream data");
         ASSERT_TRUE(first[0]->execute(ex.get()));
         // The stream was written through the executor, which may still hold the file open. It is
         // closed first so that the time set below is the last change to the file.
         ex->close_all_open_files();
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
         ::utimensat(AT_FDCWD, d_path("st.txt").c_str(), times, 0);
       },
       [this](events_t& l) { add<remove_event_c>(l, 5, "/st.txt:meta"); },
       {6},
       {}},
  };
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // Taken after the preparation, so the prepared files are part of what must come back.
    const tree_t before = replica_tree();
    events_t events;
    c.events(events);
    const std::string journal = c_path("j" + std::to_string(++n) + ".jnl");
    // The counter was raised in the line above, so the flag is false for j1.jnl, true for j2.jnl,
    // and so on in turn.
    write_journal(journal, events, n % 2 == 0);
    notices.clear();
    ASSERT_TRUE(manager->execute_journal(journal.c_str(), false));
    // The message is evaluated only if the check fails, that is when there is a first notice to
    // name.
    EXPECT_TRUE(notices.empty()) << notices[0].id;
    ASSERT_EQ(manager->undo_manager()->listed(), 1u);
    const std::string undo = manager->undo_manager()->listed_paths()[0];
    std::vector<int> types;
    // Read before the rewind, which uses up the undo journal.
    for (auto [type, id] : records_of(undo)) types.push_back(type);
    for (int t : c.with) EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << "record " << t;
    for (int t : c.without) EXPECT_EQ(std::find(types.begin(), types.end(), t), types.end()) << "record " << t;
    // The tree comparison does not show a changed descriptor, so this case is excused and relies
    // on the type 8 record checked above.
    if (c.name != std::string("descriptor")) {
      EXPECT_NE(replica_tree(), before);
    }
    // A null argument rewinds everything, here the one journal just applied.
    ASSERT_TRUE(manager->execute_untill(nullptr));
    EXPECT_EQ(notice_ids(), (std::vector<std::string>{"SR00494", "SR00488"}));
    const tree_t after = replica_tree();
    EXPECT_EQ(after, before);
    // The comparison above only says that the trees differ; this loop and the next name each entry
    // that changed, vanished or appeared.
    for (const auto& [name, entry] : before)
      if (!after.count(name) || !(after.at(name) == entry))
        ADD_FAILURE() << name << ": " << entry << " became " << (after.count(name) ? after.at(name) : entry_s{});
    for (const auto& [name, entry] : after)
      if (!before.count(name)) ADD_FAILURE() << name << " appeared";
    EXPECT_EQ(manager->undo_manager()->listed(), 0u);
  }
}

// After a remove's undo the path holds an empty placeholder for the remove
// to delete, and the event is no longer a directory's.
TEST_F(undo_events_test, ARemovesUndoLeavesAPlaceholder) {
  put("dir/f.txt", "f");
  remove_event_c e("/dir", 1);
  e.event_id = 7;
  e.directory = 1;
  // Must come first: the current undo file and data directory passed to create_undo_event belong
  // to the open journal.
  manager->undo_manager()->open_undo_journal();
  ASSERT_TRUE(e.create_undo_event(manager->undo_manager()->current_undo_data_dir().c_str(),
                                  manager->undo_manager()->current_undo_file(), manager->executor(), false, false));
  // The directory itself has been moved away, and the remove that follows will meet a plain file.
  // With the flag still set it would look for a directory.
  EXPECT_EQ(e.directory, 0);
  EXPECT_TRUE(S_ISREG(stat_of(d_path("dir")).st_mode));
  EXPECT_EQ(stat_of(d_path("dir")).st_size, 0);
  // Kept files: nothing recorded, nothing moved.
  put("kept.txt", "k");
  // With the fourth argument true the remove is not going to delete anything, so the undo must
  // neither move the file nor add a record.
  remove_event_c keep("/kept.txt", 1);
  ASSERT_TRUE(keep.create_undo_event(manager->undo_manager()->current_undo_data_dir().c_str(),
                                     manager->undo_manager()->current_undo_file(), manager->executor(), true, false));
  EXPECT_EQ(read_file(d_path("kept.txt")), "k");
  // Only a closed undo journal is listed, so this comes before its records are read.
  manager->undo_manager()->_close_undo_journal();
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  // Both records belong to event 7, the directory's remove; the kept file has added none.
  EXPECT_EQ(records_of(manager->undo_manager()->listed_paths()[0]),
            (std::vector<std::pair<int, uint64_t>>{{6, 7}, {0, 7}}));
}

// The saved copies' numbers start again with the process: copies an undo
// journal from before a restart still names are passed by, never replaced.
TEST_F(undo_events_test, SavedCopiesNeverReplaceTheOnesAlreadyInTheUndoDirectory) {
  manager->undo_manager()->open_undo_journal();
  const std::string dir = host(manager->undo_manager()->current_undo_data_dir());
  // create_directories returns false for a directory that already exists, so the second test
  // accepts that case.
  ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir));
  // Asking for a number uses it up, so the next copy would get the one after. If the call gave 40,
  // the names numbered 41 to 48 would be occupied for both kinds, and the two saves have to go
  // past them.
  const uint32_t next = utl_n::sequential_number() + 1;
  std::vector<std::string> earlier;
  for (const char* kind : {"del_", "trunc_"})
    for (uint32_t n = next; n < next + 8; ++n) earlier.push_back(dir + "/" + kind + std::to_string(n) + ".tmp");
  for (const std::string& p : earlier) std::ofstream(p, std::ios::binary) << "earlier";
  put("gone.txt", "removed");
  remove_event_c removed("/gone.txt", 1);
  removed.event_id = 1;
  put("cut.txt", "kept-and-tail");
  truncate_event_c cut;
  cut.type = 3;
  cut.set_name("/cut.txt");
  cut.root_index = 1;
  cut.event_id = 2;
  // Of the 13 bytes "kept-and-tail" the first 8 stay, so the saved copy must hold the other five,
  // "-tail".
  cut.new_length = 8;
  for (journal_event_c* e : std::vector<journal_event_c*>{&removed, &cut})
    ASSERT_TRUE(e->create_undo_event(manager->undo_manager()->current_undo_data_dir().c_str(),
                                     manager->undo_manager()->current_undo_file(), manager->executor(), false, false));
  // Each earlier file must still hold its own text; a changed one would mean that an older undo
  // journal had lost its saved data.
  for (const std::string& p : earlier) EXPECT_EQ(read_file(p), "earlier") << p;
  // New files are keyed by the first four characters of their names, since their numbers are not
  // known in advance. That turns "trunc_" into "trun".
  std::map<std::string, std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (std::find(earlier.begin(), earlier.end(), entry.path().string()) == earlier.end())
      saved[entry.path().filename().string().substr(0, 4)] = read_file(entry.path().string());
  EXPECT_EQ(saved, (std::map<std::string, std::string>{{"del_", "removed"}, {"trun", "-tail"}}));
  manager->undo_manager()->_close_undo_journal();
}

// "KeepFilesDuringReplication": a removed file stays and its undo records nothing.
TEST_F(undo_events_test, KeptFilesRecordNothing) {
  set_host_flag(host_row::keep_files_during_replication, true);
  // The manager made in SetUp dates from before the flag was set, so another is made with the flag
  // in place.
  make_manager();
  put("k.txt", "keep");
  events_t l;
  add<remove_event_c>(l, 5, "/k.txt");
  write_journal(c_path("k.jnl"), l);
  ASSERT_TRUE(manager->execute_journal(c_path("k.jnl").c_str(), false));
  EXPECT_EQ(read_file(d_path("k.txt")), "keep");
  // The apply succeeds, but without a record there is no undo journal to list.
  EXPECT_EQ(manager->undo_manager()->listed(), 0u);
}

// Names an undo cannot resolve beneath their root record nothing and touch nothing.
TEST_F(undo_events_test, HostileNamesAreNeverSavedOrMoved) {
  plat::make_dirs(_root + "/outside");
  std::ofstream(_root + "/outside/secret.txt") << "secret";
  manager->undo_manager()->open_undo_journal();
  // The first name climbs straight out of the root. The second enters "a" and then goes up twice,
  // which also ends above the root.
  for (const char* name : {"/../../outside/secret.txt", "/a/../../x"}) {
    remove_event_c e(name, 1);
    EXPECT_FALSE(e.create_undo_event(manager->undo_manager()->current_undo_data_dir().c_str(),
                                     manager->undo_manager()->current_undo_file(), manager->executor(), false, false))
        << name;
  }
  const std::string full = _root + "/outside/secret.txt";
  // A full host path with root index 0xFFFF has no root directory that it could be held to, so it
  // is refused as well.
  remove_event_c by_full(full.c_str(), 0xFFFF);
  EXPECT_FALSE(by_full.create_undo_event(manager->undo_manager()->current_undo_data_dir().c_str(),
                                         manager->undo_manager()->current_undo_file(), manager->executor(), false,
                                         false));
  // As text, the name used next lies beneath the root; only following the link shows that it leads
  // outside. Checking for ".." alone would let it through.
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), d_path("link").c_str()), 0);
  remove_event_c through("/link/secret.txt", 1);
  EXPECT_FALSE(through.create_undo_event(manager->undo_manager()->current_undo_data_dir().c_str(),
                                         manager->undo_manager()->current_undo_file(), manager->executor(), false,
                                         false));
  // Closing after nothing but refusals must leave no undo journal in the list, and the outside
  // file must still have its content.
  manager->undo_manager()->_close_undo_journal();
  EXPECT_EQ(read_file(_root + "/outside/secret.txt"), "secret");
  EXPECT_EQ(manager->undo_manager()->listed(), 0u);
}

}  // namespace
}  // namespace executor_test
