/*
 * Drives single file events through an executor and checks what they leave on disk, in the error
 * code and in the notices. A test prepares files on the host, builds an event from a path relative
 * to a root, calls execute with the fixture's executor, then inspects the result. Events for root
 * 0 land under c_path and those for root 1 under d_path, which the executor itself names D:/data;
 * a full path goes with 0xFFFF instead. Written files stay open in the executor between events, so
 * several tests close them before they check content or rename.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "executor_fixture.h"
#include "notifier/notif_mode.h"
#include "utl/file_mode.h"
#include "platform/named_streams.h"
#include "utl/hlink.h"
#include "utl/serial_data.h"

namespace executor_test {
namespace {

class executor_services_test : public executor_fixture_c {
 protected:
  // The notification functions are keyed by this id together with the replica. The test must pass
  // the same pair the executor records under, so the id is read from the fixture's configuration,
  // not made up.
  uint32_t scenario_id() {
    vkf_value_c v;
    conf->get_scenario_data(0, v);
    return v.as_uint();
  }
};

TEST_F(executor_services_test, SecurityOnAVolumeWithoutACLsIsSkipped) {
  // This line is what sets D: apart from C:. The same four junk bytes succeed for root 1 and fail
  // for root 0 further down.
  std::ofstream(_root + "/volume_facts.cfg") << "D: fs=FAT32\n";
  std::ofstream(d_path("f.txt")) << "x";
  static const unsigned char junk[] = {1, 2, 3, 4};
  auto e = named<change_security_event_c>("/f.txt", 1);
  e->security_information = 4;
  e->data = junk;
  e->data_length = sizeof junk;
  EXPECT_TRUE(e->execute(ex.get()));
  // A skipped event is still reported to the observer, exactly once.
  EXPECT_EQ(observed.count(e->type), 1);
  // On NTFS bytes that are no descriptor fail the event.
  std::ofstream(c_path("g.txt")) << "x";
  auto bad = named<change_security_event_c>("/g.txt", 0);
  bad->security_information = 4;
  bad->data = junk;
  bad->data_length = sizeof junk;
  EXPECT_FALSE(bad->execute(ex.get()));
  EXPECT_NE(ex->last_error(), 0u);
  // Nothing to set: success without a look.
  auto none = named<change_security_event_c>("/missing.txt", 0);
  EXPECT_TRUE(none->execute(ex.get()));
}

// The event carries the engine's own byte form of a descriptor (big-endian,
// revision first). The executor once read it from the end of its buffer,
// found revision 0 and failed every descriptor with 1305.
TEST_F(executor_services_test, ADescriptorIsWrittenAndReadBack) {
  std::ofstream(c_path("s.txt")) << "x";
  sid_c everyone;
  everyone.set_values_by_Everyone();
  security_descriptor_c sd;
  ASSERT_TRUE(sd.add_sid_to_dacl(&everyone, 0x1F01FF));
  base_serial_data_c bytes;
  sd.serialize(bytes, false);
  auto e = named<change_security_event_c>("/s.txt", 0);
  e->security_information = sd.information;
  // The event holds only a pointer into the buffer of bytes, so bytes has to outlive execute and
  // must not change in between.
  e->data = bytes.get_data();
  e->data_length = static_cast<uint32_t>(bytes.get_size());
  ASSERT_TRUE(e->execute(ex.get())) << ex->last_error();
  EXPECT_EQ(observed.count(e->type), 1);
  // The descriptor is fetched from the host file itself, not from the event, so the comparison
  // covers what really reached the disk. The returned buffer belongs to the caller and is released
  // with free.
  void* raw = security_descriptor_c::get_file_SD(c_path("s.txt").c_str(), sd.information);
  ASSERT_NE(raw, nullptr);
  security_descriptor_c back;
  // The result is kept in a variable so that raw is freed before the assertion, which would return
  // from the test and leak it. Because back is serialized after that free, set_values must not
  // keep pointers into raw.
  const bool loaded = back.set_values(raw, sd.information);
  std::free(raw);
  ASSERT_TRUE(loaded);
  base_serial_data_c wrote, read;
  // Both descriptors go through serialize with the same flag, so equal content gives equal bytes
  // and one string comparison covers all of it.
  sd.serialize(wrote, true);
  back.serialize(read, true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.get_data()), read.get_size()),
            std::string(reinterpret_cast<const char*>(wrote.get_data()), wrote.get_size()));
  // The same descriptor in the self-relative layout is no engine byte form.
  uint32_t length = 0;
  // get_relative allocates the buffer and stores its size in length. raw_event points straight at
  // it, so the free has to wait until after execute.
  void* relative = sd.get_relative(&length);
  ASSERT_NE(relative, nullptr);
  auto raw_event = named<change_security_event_c>("/s.txt", 0);
  raw_event->security_information = sd.information;
  raw_event->data = static_cast<const unsigned char*>(relative);
  raw_event->data_length = length;
  EXPECT_FALSE(raw_event->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 1338u);
  std::free(relative);
}

TEST_F(executor_services_test, NotificationModeRecordsRenamesAndRemoves) {
  // The sync has to be started for this scenario and replica before the lookups below can find
  // anything under that pair. It covers D:/data, the tree both events work in.
  notif_mode_n::start_sync(scenario_id(), replica, {"D:/data"}, false);
  ex->set_notification_mode(true);
  std::ofstream(d_path("a.txt")) << "a";
  auto r = named<rename_event_c>("/a.txt", 1);
  r->set_second_name("/b.txt", 1);
  ASSERT_TRUE(r->execute(ex.get()));
  // The lookup goes from the name a file had at first to the one it has now: a.txt was renamed to
  // b.txt, so asking for a.txt yields b.txt.
  file_name_c now = notif_mode_n::find_new_name(scenario_id(), replica, "D:/data/a.txt");
  EXPECT_STREQ(now.name(), "D:/data/b.txt");
  // The name is released by hand, and only after the comparison has used the text it points to.
  now.release();
  auto gone = std::make_unique<remove_event_c>("/b.txt", 1);
  ASSERT_TRUE(gone->execute(ex.get()));
  // The question is still asked with the first name. Removing b.txt must end the chain that began
  // at a.txt, so the answer is an empty name and not the stale b.txt.
  file_name_c after = notif_mode_n::find_new_name(scenario_id(), replica, "D:/data/a.txt");
  EXPECT_TRUE(after.empty());
  after.release();
  // This state lives outside the executor, so it is ended explicitly and not left for a later test
  // that uses the same pair.
  notif_mode_n::stop_sync(scenario_id(), replica);
}

TEST_F(executor_services_test, ReadingForTheUndoRecords) {
  std::ofstream(d_path("r.bin"), std::ios::binary) << "0123456789";
  char buffer[4] = {};
  // Offset 3 and length 4 pick the digits 3 to 6 out of "0123456789". The buffer gets no
  // terminator, which is why the string below is built with an explicit length.
  EXPECT_EQ(ex->read("D:/data/r.bin", 3, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  // Opened for the call only, each with its Open and Close.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  EXPECT_EQ(observed.count(1), 1);
  EXPECT_EQ(observed.count(4), 1);
  sparse_file_c::range_list_c ranges;
  EXPECT_TRUE(ex->query_nearby_sparseness("D:/data/r.bin", ranges, 0, -1));
  EXPECT_GE(ranges.num(), 1u);
  // A file that cannot be opened is told as ER00033.
  ASSERT_EQ(::mkdir(d_path("dir").c_str(), 0755), 0);
  // A directory exists but cannot be read as a file, so the call returns 0 bytes and raises a
  // notice.
  EXPECT_EQ(ex->read("D:/data/dir", 0, buffer, 4), 0u);
  // Exactly one notice also shows that the successful read and the range query before it raised
  // none.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "ER00033");
  // The notice carries the path as the caller gave it, not the host path below the test root.
  EXPECT_EQ(notices[0].params, std::vector<std::string>{"D:/data/dir"});
}

TEST_F(executor_services_test, UndoTruncatePutsTheTailBack) {
  std::ofstream(d_path("t.txt"), std::ios::binary) << "head";
  plat::make_dirs(_root + "/drives/C/undo");
  std::ofstream(c_path("undo/tail"), std::ios::binary) << "TAIL";
  plat::make_dirs(_root + "/drives/C/elsewhere");
  // The file outside the undo directory really exists and holds the same bytes. The refusals below
  // therefore come from the path check and not from a missing file.
  std::ofstream(c_path("elsewhere/tail"), std::ios::binary) << "TAIL";
  auto u = named<undo_truncate_event_c>("/t.txt", 1);
  u->set_second_name("C:/undo/tail", 0xFFFF);
  // Offset 4 is the length of "head", so the saved bytes go directly behind what the truncation
  // left: "head" and "TAIL" give "headTAIL".
  u->tail_offset = 4;
  // Full paths are refused until the undo directory is known.
  EXPECT_FALSE(u->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 3u);
  ex->set_undo_directory("C:/undo");
  ASSERT_TRUE(u->execute(ex.get()));
  EXPECT_EQ(read_file(d_path("t.txt")), "headTAIL");
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  // A saved tail that is gone, or one outside the undo directory, restores
  // nothing and fails.
  u->set_second_name("C:/undo/none", 0xFFFF);
  EXPECT_FALSE(u->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 2u);
  // The first path is plainly elsewhere, the second starts with the undo directory but climbs out
  // of it through "..", and the third is the directory itself. Comparing only the start of the
  // text would let the second one pass.
  for (const char* outside : {"C:/elsewhere/tail", "C:/undo/../elsewhere/tail", "C:/undo"}) {
    u->set_second_name(outside, 0xFFFF);
    EXPECT_FALSE(u->execute(ex.get())) << outside;
    EXPECT_EQ(ex->last_error(), 3u) << outside;
  }
  // The refused events aim at the same offset 4, so a failure that cut the file before checking
  // its source would leave only "head" here.
  EXPECT_EQ(read_file(d_path("t.txt")), "headTAIL");
}

TEST_F(executor_services_test, SparseTargetsAreWrittenThrough) {
  std::ofstream(d_path("sparse.bin")) << "s";
  std::ofstream(d_path("plain.bin")) << "p";
  const uint32_t sparse = zk_attr_sparse_file;
  // The sparse mark is kept in an extended attribute of the host file. It must be there before the
  // write, because the executor picks the open flags when it opens the file.
  ASSERT_EQ(::setxattr(d_path("sparse.bin").c_str(), "user.zk.attributes", &sparse, sizeof sparse, 0), 0);
  ASSERT_TRUE(write_ev("/sparse.bin", 1, 4, "data")->execute(ex.get()));
  ASSERT_TRUE(write_ev("/plain.bin", 1, 4, "data")->execute(ex.get()));
  // The flags are taken from the files the executor still holds open, so this has to come before
  // close_all_open_files.
  const int on_sparse = open_flags_of(d_path("sparse.bin"));
  const int on_plain = open_flags_of(d_path("plain.bin"));
  // Without this check a result of -1 would pass the O_DSYNC test below, since -1 has every bit
  // set.
  ASSERT_NE(on_sparse, -1);
  ASSERT_NE(on_plain, -1);
  EXPECT_EQ(on_sparse & O_DSYNC, O_DSYNC);
  EXPECT_EQ(on_plain & O_DSYNC, 0);
  ex->close_all_open_files();
  // The one byte "s" is followed by a write at offset 4, so bytes 1 to 3 read as zeros and the
  // file is 8 bytes long. The explicit length keeps the string from ending at the first zero.
  EXPECT_EQ(read_file(d_path("sparse.bin")), std::string("s\0\0\0data", 8));
}

// A saved sparse tail as the file layer writes it: magic, then per range a
// 24-byte record (offset, length, hole byte) and the bytes of a data range.
std::string zkbackup(const std::vector<std::tuple<uint64_t, uint64_t, std::string>>& ranges, bool hole_first) {
  // The ranges alternate between hole and data, beginning as hole_first says, so callers list them
  // in that order and pass an empty string for a hole. The length in the record is written as
  // given and never compared with the size of the data, which lets a test build a record that
  // promises more than follows.
  std::string out("ZKBACKUP", 8);
  bool hole = hole_first;
  for (const auto& [at, length, data] : ranges) {
    unsigned char record[24] = {};
    for (int i = 0; i < 8; ++i) {
      // The lowest byte goes first: offset 8192 is 0x2000, so record[0] is 0x00 and record[1] is
      // 0x20.
      record[i] = static_cast<unsigned char>(at >> (8 * i));
      record[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    record[16] = hole ? 1 : 0;
    out.append(reinterpret_cast<const char*>(record), sizeof record);
    out += data;
    hole = !hole;
  }
  return out;
}

TEST_F(executor_services_test, UndoTruncateOfASparseFileReadsItsRanges) {
  const uint32_t sparse = zk_attr_sparse_file;
  plat::make_dirs(_root + "/drives/C/undo");
  ex->set_undo_directory("C:/undo");
  // The hole covers bytes 4 to 8191, since 4 + 8188 = 8192, and the data range starts right behind
  // it.
  std::ofstream(c_path("undo/ranges"), std::ios::binary) << zkbackup({{4, 8188, ""}, {8192, 4, "TAIL"}}, true);
  std::ofstream(c_path("undo/magic"), std::ios::binary) << "NOTABACKUP";
  // The second record promises 100 bytes but only the 4 of "TAIL" follow, so the saved file ends
  // inside a data range.
  std::string cut = zkbackup({{4, 8188, ""}, {8192, 100, "TAIL"}}, true);
  std::ofstream(c_path("undo/cut"), std::ios::binary) << cut;
  // The offset is 2^64 - 2, so adding the length 4 wraps round to 2. A range check that simply
  // adds the two would take this record for a harmless one near the start.
  std::string huge = zkbackup({{~uint64_t{0} - 1, 4, ""}}, true);
  std::ofstream(c_path("undo/huge"), std::ios::binary) << huge;
  struct case_s {
    const char* saved;
    bool ok;
    std::string after;
  };
  // The restored file has 4 + 8188 + 4 = 8196 bytes, and the hole reads back as zeros.
  const std::string restored = "head" + std::string(8188, '\0') + "TAIL";
  for (const case_s& c : {case_s{"C:/undo/magic", false, "head"}, case_s{"C:/undo/huge", false, "head"},
                          case_s{"C:/undo/ranges", true, restored}}) {
    // Each case starts again from "head", so no case sees what the one before it restored.
    std::ofstream(d_path("sp.bin"), std::ios::binary | std::ios::trunc) << "head";
    ASSERT_EQ(::setxattr(d_path("sp.bin").c_str(), "user.zk.attributes", &sparse, sizeof sparse, 0), 0);
    auto u = named<undo_truncate_event_c>("/sp.bin", 1);
    u->set_second_name(c.saved, 0xFFFF);
    u->tail_offset = 4;
    EXPECT_EQ(u->execute(ex.get()), c.ok) << c.saved;
    if (!c.ok) {
      EXPECT_EQ(ex->last_error(), 13u) << c.saved;
    }
    // For the two failing cases this demands an untouched file: a bad magic or a wrapping range
    // has to be noticed before the target is changed.
    EXPECT_EQ(read_file(d_path("sp.bin")), c.after) << c.saved;
  }
  // A cut data range fails; the ranges before it are back.
  auto u = named<undo_truncate_event_c>("/sp.bin", 1);
  // The loop ended with the good case, so sp.bin still has its sparse mark and the 8196 restored
  // bytes when this event runs.
  u->set_second_name("C:/undo/cut", 0xFFFF);
  u->tail_offset = 4;
  EXPECT_FALSE(u->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 13u);
  // The count must be zero after failures too, so the error paths have to close both the saved
  // file and the target.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
}

TEST_F(executor_services_test, TheModificationTimeOfAnOpenFile) {
  ASSERT_TRUE(write_ev("/m.txt", 1, 0, "x")->execute(ex.get()));
  // An empty name and a zero time are refused. A file that is not open, such as other.txt below,
  // is no error and returns true.
  EXPECT_FALSE(ex->set_openfile_mtime("", 5, 1));
  EXPECT_FALSE(ex->set_openfile_mtime("D:/data/m.txt", 0, 1));
  // The time counts 100-nanosecond units from 1601. Divided by 10000000 it gives 13380163200
  // seconds, and less 11644473600 that is 1735689600, the Unix time expected after the close.
  EXPECT_TRUE(ex->set_openfile_mtime("D:/data/m.txt", 133801632000000000ull, 1));
  EXPECT_TRUE(ex->set_openfile_mtime("D:/data/other.txt", 133801632000000000ull, 1));
  // The time is checked only after the close, as it has to outlast the executor's own handling of
  // the written file.
  ASSERT_TRUE(std::make_unique<close_event_c>("/m.txt", 1, 0)->execute(ex.get()));
  EXPECT_EQ(stat_of(d_path("m.txt")).st_mtim.tv_sec, 1735689600);
}

}  // namespace
}  // namespace executor_test

namespace executor_test {
namespace {

class executor_links_test : public executor_fixture_c {};

TEST_F(executor_links_test, LinksAndReparsePoints) {
  // A journal written on Windows names the existing file first.
  std::ofstream(d_path("existing.txt")) << "e";
  auto link = named<hardlink_event_c>("/existing.txt", 1);
  link->set_second_name("/sub/new.txt", 1);
  // With this flag set the first name is the existing file and the second the link to create.
  link->written_on_windows = true;
  ASSERT_TRUE(link->execute(ex.get()));
  // Two names with one inode number are a true hard link, where a copy would have a number of its
  // own.
  EXPECT_EQ(stat_of(d_path("sub/new.txt")).st_ino, stat_of(d_path("existing.txt")).st_ino);
  utl_stream_c other;
  EXPECT_TRUE(ex->find_hlink_target_on_list("D:/data/existing.txt", &other));
  // A link that cannot be made is still told, and fails.
  auto broken = named<hardlink_event_c>("/x.txt", 1);
  broken->set_second_name("/absent.txt", 1);
  // The successful link above had the same event type, so the record is emptied to count only the
  // failing one.
  observed.seen.clear();
  EXPECT_FALSE(broken->execute(ex.get()));
  EXPECT_EQ(observed.count(broken->type), 1);
  // Deleting a symbolic link's reparse point leaves an empty file; a failure
  // (nothing there) is traced and the event still succeeds.
  auto set = named<set_reparse_point_c>("/l", 1);
  set->tag = set_reparse_point_c::tag_symlink;
  set->target << "existing.txt";
  ASSERT_TRUE(set->execute(ex.get()));
  // This can hold only because stat_of looks at the link itself and does not follow it to
  // existing.txt.
  ASSERT_TRUE(S_ISLNK(stat_of(d_path("l")).st_mode));
  auto del = named<del_reparse_point_c>("/l", 1);
  del->tag = set_reparse_point_c::tag_symlink;
  EXPECT_TRUE(del->execute(ex.get()));
  EXPECT_TRUE(S_ISREG(stat_of(d_path("l")).st_mode));
  auto missing = named<del_reparse_point_c>("/nothing/here", 1);
  EXPECT_TRUE(missing->execute(ex.get()));
}

TEST_F(executor_links_test, NamedStreamsLiveInTheStreamStore) {
  auto stream_data = [](const std::string& file, const char* stream) {
    std::string data;
    return plat::named_stream_path(file, stream, false, &data) ? read_file(data) : std::string("<none>");
  };
  ASSERT_TRUE(write_ev("/f.txt:s1", 1, 0, "stream!")->execute(ex.get()));
  ASSERT_TRUE(std::make_unique<close_event_c>("/f.txt:s1", 1, 0)->execute(ex.get()));
  EXPECT_TRUE(present(d_path("f.txt")));
  // A colon is legal in a Linux file name, so opening the path unchanged would succeed and quietly
  // create a file called "f.txt:s1". The other checks for names with a colon guard against the
  // same thing.
  EXPECT_FALSE(present(d_path("f.txt:s1")));
  EXPECT_EQ(stream_data(d_path("f.txt"), "s1"), "stream!");
  // A renamed stream is copied to its new name and the old one deleted.
  auto r = named<rename_event_c>("/f.txt:s1", 1);
  r->set_second_name("/f.txt:s2", 1);
  ASSERT_TRUE(r->execute(ex.get()));
  EXPECT_EQ(stream_data(d_path("f.txt"), "s1"), "<none>");
  EXPECT_EQ(stream_data(d_path("f.txt"), "s2"), "stream!");
  // The copy and the deletion inside a stream rename are not reported on their own as further
  // renames.
  EXPECT_EQ(observed.count(r->type), 1);
  // Into a stream of another file, then into a plain file.
  std::ofstream(d_path("g.txt")) << "g";
  // The suffix ":$DATA" is not part of the stream's name, so the data is found under "s3".
  r->set_second_name("/g.txt:s3:$DATA", 1);
  r->set_name("/f.txt:s2");
  ASSERT_TRUE(r->execute(ex.get()));
  EXPECT_EQ(stream_data(d_path("g.txt"), "s3"), "stream!");
  EXPECT_EQ(read_file(d_path("g.txt")), "g");
  r->set_name("/g.txt:s3");
  r->set_second_name("/sub/plain.txt", 1);
  ASSERT_TRUE(r->execute(ex.get()));
  EXPECT_EQ(read_file(d_path("sub/plain.txt")), "stream!");
  EXPECT_EQ(stream_data(d_path("g.txt"), "s3"), "<none>");
  // A stream name the store refuses opens nothing.
  EXPECT_FALSE(write_ev("/f.txt:", 1, 0, "x")->execute(ex.get()));
  EXPECT_FALSE(present(d_path("f.txt:")));
}

TEST_F(executor_links_test, HardLinkItemsFollowTheTree) {
  std::ofstream(d_path("a.txt")) << "a";
  ASSERT_EQ(::link(d_path("a.txt").c_str(), d_path("b.txt").c_str()), 0);
  // The executor takes over the items, so nothing here deletes them. Both carry the number 7,
  // which makes them links of one file, and a null item is accepted and ignored.
  ex->add_hlink_file_item(new hlink_file_c("D:/data/a.txt", 7));
  ex->add_hlink_file_item(new hlink_file_c("D:/data/b.txt", 7));
  ex->add_hlink_file_item(nullptr);
  // Items outside every root are dropped (no list entry, no leak).
  for (const char* outside : {"D:/data/../x.txt", "D:/database/x.txt", "E:/x.txt", "D:/data", ""})
    ex->add_hlink_file_item(new hlink_file_c(outside, 7));
  utl_stream_c other;
  // With a stream passed in, the lookup also writes out the other names of the group. With
  // nullptr, as below, it only answers whether there is another one.
  ASSERT_TRUE(ex->find_hlink_target_on_list("D:/data/a.txt", &other));
  EXPECT_NE(std::string(other.c_str()).find("D:/data/b.txt"), std::string::npos);
  // "D:/database" shares its first characters with the root D:/data without lying in it, and
  // "D:/data/../x.txt" leaves it again, so a plain prefix comparison would accept both. The root
  // itself is no item either.
  for (const char* outside : {"D:/data/../x.txt", "D:/database/x.txt", "E:/x.txt", "D:/data"})
    EXPECT_FALSE(ex->find_hlink_target_on_list(outside, nullptr)) << outside;
  // A renamed link keeps its group; a removed one leaves it.
  auto r = named<rename_event_c>("/a.txt", 1);
  r->set_second_name("/c.txt", 1);
  ASSERT_TRUE(r->execute(ex.get()));
  ASSERT_TRUE(present(d_path("c.txt")));
  EXPECT_FALSE(ex->find_hlink_target_on_list("D:/data/a.txt", nullptr));
  EXPECT_TRUE(ex->find_hlink_target_on_list("D:/data/c.txt", nullptr));
  ASSERT_TRUE(std::make_unique<remove_event_c>("/b.txt", 1)->execute(ex.get()));
  EXPECT_FALSE(present(d_path("b.txt")));
  // The group went from a and b to c and b, and now to c alone. A name with no partner left has no
  // target to offer, so the lookup fails although c.txt still exists.
  EXPECT_FALSE(ex->find_hlink_target_on_list("D:/data/c.txt", nullptr));
}

}  // namespace
}  // namespace executor_test

namespace executor_test {
namespace {

class executor_streams_test : public executor_fixture_c {
 protected:
  std::string stream_data(const std::string& file, const char* stream) {
    std::string data;
    return plat::named_stream_path(file, stream, false, &data) ? read_file(data) : std::string("<none>");
  }
};

// 2020-01-01 00:00:00 as a Windows file time.
constexpr uint64_t new_year_2020 = (1577836800ull + 11644473600ull) * 10000000ull;

// A stream is cut in the stream store; attributes, times and descriptors of
// "file:stream" are the file's, as on Windows.
TEST_F(executor_streams_test, StreamPathsOfTruncateAttributesTimesAndSecurity) {
  auto w = write_ev("/f.txt:s", 1, 0, "0123456789");
  // The constant is (1577836800 + 11644473600) * 10000000 = 132223104000000000, so the file's
  // modification time must come out as 1577836800 seconds.
  w->time = new_year_2020;
  ASSERT_TRUE(w->execute(ex.get()));
  ASSERT_TRUE(std::make_unique<close_event_c>("/f.txt:s", 1, 0)->execute(ex.get()));
  // Closing the written stream put the event's time on its file.
  EXPECT_EQ(stat_of(d_path("f.txt")).st_mtim.tv_sec, 1577836800);

  auto cut = named<truncate_event_c>("/f.txt:s", 1);
  cut->type = 3;
  cut->new_length = 4;
  ASSERT_TRUE(cut->execute(ex.get())) << ex->last_error();
  EXPECT_EQ(stream_data(d_path("f.txt"), "s"), "0123");
  // Writing the stream created f.txt with no content of its own. A size of 0 shows that neither
  // the write nor the cut to 4 bytes touched the file's main data.
  EXPECT_EQ(stat_of(d_path("f.txt")).st_size, 0);
  EXPECT_FALSE(present(d_path("f.txt:s")));
  auto missing = named<truncate_event_c>("/none.txt:s", 1);
  missing->type = 3;
  EXPECT_FALSE(missing->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 2u);
  // Here the file exists and only the stream is absent, whereas above the file itself is missing.
  // Both end with the same error.
  auto no_stream = named<truncate_event_c>("/f.txt:other", 1);
  no_stream->type = 3;
  EXPECT_FALSE(no_stream->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 2u);

  auto attributes = std::make_unique<change_attributes_event_c>("/f.txt:s", 1, mode_readonly);
  // One second is 10000000 units, so this is a minute later and the expected time is 1577836800 +
  // 60 = 1577836860.
  attributes->time = new_year_2020 + 10000000ull * 60;
  ASSERT_TRUE(attributes->execute(ex.get())) << ex->last_error();
  // On the host, read-only shows as a cleared write permission for the owner.
  EXPECT_EQ(stat_of(d_path("f.txt")).st_mode & S_IWUSR, 0u);
  EXPECT_EQ(stat_of(d_path("f.txt")).st_mtim.tv_sec, 1577836860);
  EXPECT_FALSE(present(d_path("f.txt:s")));
  // The stream of a read-only file is still cut, and the file stays read-only.
  cut->new_length = 2;
  ASSERT_TRUE(cut->execute(ex.get())) << ex->last_error();
  EXPECT_EQ(stream_data(d_path("f.txt"), "s"), "01");
  EXPECT_EQ(stat_of(d_path("f.txt")).st_mode & S_IWUSR, 0u);

  sid_c everyone;
  everyone.set_values_by_Everyone();
  security_descriptor_c sd;
  ASSERT_TRUE(sd.add_sid_to_dacl(&everyone, 0x1F01FF));
  base_serial_data_c bytes;
  sd.serialize(bytes, false);
  auto security = named<change_security_event_c>("/f.txt:s", 1);
  security->security_information = sd.information;
  security->data = bytes.get_data();
  security->data_length = static_cast<uint32_t>(bytes.get_size());
  ASSERT_TRUE(security->execute(ex.get())) << ex->last_error();
  // The descriptor is asked for under the plain file name, since the event named the stream but
  // has to act on the file.
  void* raw = security_descriptor_c::get_file_SD(d_path("f.txt").c_str(), sd.information);
  ASSERT_NE(raw, nullptr);
  std::free(raw);
}

// Streams belong to their file: they follow its renames and go with it.
TEST_F(executor_streams_test, StreamsFollowRenamesAndGoWithTheirFile) {
  ASSERT_TRUE(write_ev("/g.txt", 1, 0, "file")->execute(ex.get()));
  ASSERT_TRUE(write_ev("/g.txt:s", 1, 0, "stream")->execute(ex.get()));
  // The writes leave the file and its stream open, so they are closed before the rename moves
  // them.
  ex->close_all_open_files();
  auto r = named<rename_event_c>("/g.txt", 1);
  r->set_second_name("/sub/h.txt", 1);
  ASSERT_TRUE(r->execute(ex.get()));
  // The stream has to be gone from the old name as well as present under the new one, so a mere
  // copy would not pass.
  EXPECT_EQ(stream_data(d_path("g.txt"), "s"), "<none>");
  EXPECT_EQ(stream_data(d_path("sub/h.txt"), "s"), "stream");

  auto rm = named<remove_event_c>("/sub/h.txt", 1);
  ASSERT_TRUE(rm->execute(ex.get()));
  EXPECT_EQ(stream_data(d_path("sub/h.txt"), "s"), "<none>");
  // A new file of that name starts without streams, also inside a removed directory.
  std::ofstream(d_path("sub/h.txt")) << "new";
  // Had the removal left the stream data behind, the new file could pick it up through its name.
  EXPECT_EQ(stream_data(d_path("sub/h.txt"), "s"), "<none>");
  ASSERT_TRUE(write_ev("/sub/h.txt:t", 1, 0, "again")->execute(ex.get()));
  ex->close_all_open_files();
  auto rm_dir = named<remove_event_c>("/sub", 1);
  // Removing the directory takes h.txt and its stream t along, although no event names either of
  // them. The directory and the file are then made anew under the same names to show that nothing
  // of t is left.
  rm_dir->directory = 1;
  ASSERT_TRUE(rm_dir->execute(ex.get()));
  std::filesystem::create_directories(d_path("sub"));
  std::ofstream(d_path("sub/h.txt")) << "new";
  EXPECT_EQ(stream_data(d_path("sub/h.txt"), "t"), "<none>");
}

}  // namespace
}  // namespace executor_test
