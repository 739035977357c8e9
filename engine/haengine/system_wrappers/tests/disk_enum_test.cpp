/*
 * Runs the physical disk searches and the reservation of disk signatures against image files that
 * stand for disks. A test builds its disks with make_disk, shapes them with settings or injected
 * open faults, and then calls the win32 functions. Reserved signatures live in one file under
 * drives/C as texts of eight characters with nothing between them, so the tests judge it by its
 * size modulo 8 and by its last eight characters. That file is the state that separate
 * disk_signature objects share: what one appends, the next one finds.
 */
#include "system_wrappers/disk_enum.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "disk_image_fixture.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/digest.h"
#include "wait_for.h"

namespace {

// The Windows name of the file that the fixture's helpers reach as drives/C/signatures.dat; the
// two spellings have to stay in step.
constexpr const char16_t* reservations = u"C:\\signatures.dat";

class disk_enum_test : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C");
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File disk_enum.cpp +debug")) << buf;
  }
  // A disk whose sector 0 carries the signature text (its bytes in text order).
  void make_disk(int n, const std::string& signature, const std::string& settings = "") {
    make_image(n, mib);
    std::vector<uint8_t> b;
    // Two digits make one byte, in text order: "5e1a07c3" is stored as 5E 1A 07 C3, which reads as
    // the little-endian number 0xC3071A5E.
    for (size_t i = 0; i < 8; i += 2) b.push_back(uint8_t(std::stoul(signature.substr(i, 2), nullptr, 16)));
    put_bytes(n, 440, b);
    if (!settings.empty()) put_cfg(n, settings);
  }
  std::string reservation_file() const { return file_text(_root + "/drives/C/signatures.dat"); }
  void put_reservations(const std::string& text) { std::ofstream(_root + "/drives/C/signatures.dat") << text; }
};

// Keeps leading zeros, so 0xabcd becomes "0000abcd"; with no separators in the reservation file, a
// shorter text would shift those behind it.
std::string hex8(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%08x", unsigned(v));
  return t;
}

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(disk_enum_test, disks_are_listed_searched_and_brought_online) {
  make_disk(0, "5e1a07c3");
  make_disk(1, "01020304", "offline = yes\n");
  make_disk(2, "0a0b0c0d", "drive_type = removable\n");  // cannot be opened: skipped
  make_disk(3, "a0b0c0d0", "drive_type = removable\n");
  make_disk(4, "0f0f0f0f", "drive_type = cdrom\n");
  put_faults("disk2.open = 21\n");
  // Fixed disks alone count here. The offline one is among them, while the removable and cdrom
  // disks are left out.
  EXPECT_EQ(win32::get_physical_disk_numbers(), (std::vector<int64_t>{0, 1}));
  {
    trace_capture_c trace;
    // This list takes the other drive types too; disk 2 is missing because its open fails, and the
    // trace says so.
    EXPECT_EQ(win32::get_all_physical_disk_indexs(), (std::vector<int64_t>{0, 1, 3, 4}));
    EXPECT_TRUE(trace.holds("The disk \\\\?\\PhysicalDrive2 is invalid or failed to get its Geometry, Skip it."))
        << trace.text();
  }
  EXPECT_EQ(win32::get_all_disk_signatures(),
            (std::set<std::u16string>{u"5e1a07c3", u"01020304", u"a0b0c0d0", u"0f0f0f0f"}));
  struct row {
    std::u16string text;
    uint32_t value;
    int64_t disk;
  };
  // A signature gives -1 both when no disk has it and when its disk cannot be opened, as for disk
  // 2.
  for (const row& r : {row{u"5e1a07c3", 0xC3071A5E, 0}, row{u"01020304", 0x04030201, 1}, row{u"a0b0c0d0", 0xD0C0B0A0, 3},
                       row{u"0a0b0c0d", 0x0D0C0B0A, -1}, row{u"12345678", 0x78563412, -1}}) {
    EXPECT_EQ(win32::find_disk_by_signature(r.text), r.disk);
    EXPECT_EQ(win32::find_disk_by_signature(r.value), r.disk);
  }
  EXPECT_TRUE(win32::is_signature_in_use(u"01020304"));
  EXPECT_FALSE(win32::is_signature_in_use(u"0a0b0c0d"));
  // One disk that does not open fails the whole; without it every disk comes online.
  put_faults("disk1.open = 5\n");
  EXPECT_FALSE(win32::online_all_disks());
  put_faults("");
  EXPECT_TRUE(win32::online_all_disks());
  EXPECT_EQ(cfg(1), "offline = no\n");
}

TEST_F(disk_enum_test, no_disks_at_all) {
  EXPECT_TRUE(win32::get_all_physical_disk_indexs().empty());
  EXPECT_TRUE(win32::get_all_disk_signatures().empty());
  EXPECT_EQ(win32::find_disk_by_signature(u"00000000"), -1);
  EXPECT_TRUE(win32::online_all_disks());
}

TEST_F(disk_enum_test, new_signature_skips_texts_in_use_reserved_or_forbidden) {
  // The process-wide identifier counts up by one: the next two collide.
  const uint32_t now = utl_n::generate_unique_id32();
  make_disk(0, hex8(now + 1));
  put_reservations(hex8(now + 2));
  win32::disk_signature signatures(reservations);
  const std::u16string got = signatures.new_signature();
  EXPECT_EQ(got, u16(hex8(now + 3)));
  const std::string file = reservation_file();
  ASSERT_EQ(file.size() % 8, 0u);
  EXPECT_EQ(file.substr(file.size() - 8), hex8(now + 3));
  EXPECT_EQ(file.substr(0, 8), hex8(now + 2));
  EXPECT_TRUE(signatures.is_reserved(got));
  // Forbidden texts are never handed out.
  for (uint32_t forbidden : {0x444d494fu, 0x5c003f00u, 0x5f003f00u}) {
    // Two ids are supplied, so the second draw has to be accepted; a third would read an empty
    // deque.
    std::deque<uint32_t> ids{forbidden, 0x0000abcd};
    win32::disk_signature drawn(reservations, [&] {
      const uint32_t id = ids.front();
      ids.pop_front();
      return id;
    });
    EXPECT_TRUE(win32::is_forbidden_signature(u16(hex8(forbidden))));
    // This call reserves 0000abcd, so the file is deleted before the next round, which has to be
    // free to hand it out again.
    EXPECT_EQ(drawn.new_signature(), u"0000abcd");
    ::unlink((_root + "/drives/C/signatures.dat").c_str());
  }
}

TEST_F(disk_enum_test, without_a_file_nothing_is_reserved_and_the_first_signature_creates_it) {
  win32::disk_signature signatures(reservations);
  std::set<std::u16string> loaded;
  {
    trace_capture_c trace;
    EXPECT_FALSE(signatures.load_signatures(loaded));
    EXPECT_TRUE(trace.holds("Failed to load reserved signatures from file."));
  }
  for (const char16_t* t : {u"00000000", u"5e1a07c3", u""}) EXPECT_FALSE(signatures.is_reserved(t));
  const std::u16string got = signatures.new_signature();
  EXPECT_EQ(u16(reservation_file()), got);
  // A folder that does not exist takes no reservation.
  win32::disk_signature nowhere(u"C:\\missing\\signatures.dat");
  trace_capture_c trace;
  EXPECT_FALSE(nowhere.reserve_signature(u"01020304"));
  EXPECT_TRUE(trace.holds("Failed to save reserved signature to file."));
}

TEST_F(disk_enum_test, a_killed_append_leaves_every_reservation_readable) {
  win32::disk_signature signatures(reservations);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not leave this loop, or it would run the rest of the test a second time.
    for (;;) signatures.new_signature();
  }
  const std::string path = _root + "/drives/C/signatures.dat";
  EXPECT_TRUE(ha_test::wait_for([&] { return file_text(path).size() >= 8 * 50; }));
  ::kill(child, SIGKILL);
  // Waiting for the child's end ensures that it writes nothing more once the test itself appends
  // to the file.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // What a crash inside a write leaves: part of a text.
  { std::ofstream(path, std::ios::app) << "5e1"; }
  // The next append has to deal with the three stray characters, or the size would no longer be a
  // multiple of 8 and later texts would be read out of step.
  const std::u16string after = win32::disk_signature(reservations).new_signature();
  const std::string file = file_text(path);
  ASSERT_EQ(file.size() % 8, 0u);
  EXPECT_EQ(file.substr(file.size() - 8), std::string(after.begin(), after.end()));
  std::set<std::u16string> loaded;
  ASSERT_TRUE(signatures.load_signatures(loaded));
  for (const auto& t : loaded) {
    if (t.empty()) continue;  // the read at the end of the file
    EXPECT_EQ(t.size(), 8u);
    EXPECT_EQ(t.find_first_not_of(u"0123456789abcdef"), std::u16string::npos) << std::string(t.begin(), t.end());
  }
  // The stray part is made of hex digits too, so finding the new text whole is the stronger sign
  // that reading and appending agree on where texts begin.
  EXPECT_TRUE(loaded.count(after));
}

}  // namespace
