/*
 * Drives the engine's file handle calls against real files under a fixture root, where the engine
 * path "C:/x" stands for the host file drives/C/x below _root. The tests prepare a file on one
 * side and check it on the other, so an open, write or attribute change made by the engine is
 * judged by what the host then holds. Refusals are read back through plat::last_error, which some
 * tests clear first so that an earlier error cannot pass for the expected one. Content is compared
 * after the close, because a stream may still hold written bytes in its buffer until then.
 */
#include "utl/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "mtk/sync.h"
#include "platform/fault_fs.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "utl/basic_file.h"
#include "utl/file_mode.h"

namespace {

using file_handle_test = host_root_fixture;

// The accepted mode strings are narrower than those of stdio: "rb" and "wb", valid for fopen, are
// refused here. The closing check on the drives directory means something because this test never
// calls put, which would make that directory itself.
TEST_F(file_handle_test, refused_modes_touch_nothing) {
  for (const char* mode : {"rb", "rw", "r++", "x", "", "wb", "a+b"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(zk_fopen("C:/bad.txt", mode, nullptr, 0), nullptr);
  }
  EXPECT_EQ(zk_fopen(nullptr, "r", nullptr, 0), nullptr);
  EXPECT_EQ(zk_fopen("C:/bad.txt", nullptr, nullptr, 0), nullptr);
  // Not even the drive's directory was made.
  EXPECT_FALSE(exists(_root + "/drives"));
}

// Each row gets a file of its own (m0, m1 and so on), so no row sees what another left. In "Nld"
// the single byte N was written at offset 0 over "old", which shows that neither "r+" nor "w" with
// open_existing truncates.
TEST_F(file_handle_test, modes_create_truncate_and_append) {
  struct mode_case {
    const char* mode;
    uint32_t flags;
    bool existing;  // the file holds "old" before
    bool opens;
    const char* written;  // what is written after opening
    const char* after;    // the file afterwards
  };
  const mode_case cases[] = {
      {"r", 0, false, false, "", ""},
      {"r", 0, true, true, "", "old"},
      {"r+", 0, false, true, "new", "new"},  // OPEN_ALWAYS creates
      {"r+", 0, true, true, "N", "Nld"},
      {"w", 0, true, true, "new", "new"},
      {"w", open_existing, true, true, "N", "Nld"},  // no truncation
      {"w", open_existing, false, false, "", ""},
      {"w+", open_raw_handle, true, true, "ab", "ab"},
      {"a", 0, true, true, "+", "old+"},
      {"a", open_raw_handle, true, true, "+", "old+"},
      {"a+", 0, false, true, "x", "x"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string rel = "m" + std::to_string(i++);
    SCOPED_TRACE(rel + " " + c.mode);
    if (c.existing) put(rel, "old");
    zk_file_s* f = zk_fopen(("C:/" + rel).c_str(), c.mode, nullptr, c.flags);
    ASSERT_EQ(f != nullptr, c.opens);
    if (!f) {
      // A refused open reports its reason twice, as the platform's last error and as errno, and
      // callers may look at either.
      EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    // Rows that write nothing still call zk_fwrite with a length of zero. It must return 0 even on
    // a file opened with "r", without turning the later close into a failure.
    const size_t n = strlen(c.written);
    EXPECT_EQ(zk_fwrite(c.written, n, f), n);
    EXPECT_EQ(zk_fclose(f), 0);
    EXPECT_EQ(content(rel), c.after);
  }
}

// A stream keeps stdio's buffer and hands the disk its bytes through the file
// seam: a step the disk refuses is the stream's error where the bytes meet it
// (the flush, or the write itself when it is larger than the buffer), and a
// short write is written whole.
TEST_F(file_handle_test, a_streams_writes_go_through_the_file_seam) {
  struct case_s {
    const char* name;
    std::vector<plat::fs_fault_s> faults;  // their pattern: the file's name
    size_t size;                            // written in one zk_fwrite
    // A failed write shows as a count of 0 from zk_fwrite, a failed flush as -1 from zk_fflush. No
    // row sets both, since the bytes meet the disk at one point or the other.
    bool write_fails, flush_fails;
    // Bytes the file must hold at the end. In the third row the first write of 100 bytes is cut to
    // 50 and the attempt at the rest finds the disk full, so 50 remain.
    size_t on_disk;
  };
  // 262144 bytes, chosen to exceed the stream's buffer so that zk_fwrite itself meets the fault
  // instead of leaving it to the flush.
  const size_t big = 256 << 10;
  const case_s cases[] = {
      {"buffered, the disk full", {{plat::fs_step_e::write, "", ENOSPC, 1, 0}}, 100, false, true, 0},
      {"larger than the buffer, the disk full", {{plat::fs_step_e::write, "", ENOSPC, 1, 0}}, big, true, false, 0},
      {"short, then the disk full",
       {{plat::fs_step_e::write, "", plat::fs_short_write, 1, 1}, {plat::fs_step_e::write, "", ENOSPC, 2, 0}}, 100,
       false, true, 50},
      {"short", {{plat::fs_step_e::write, "", plat::fs_short_write, 1, 1}}, 100, false, false, 100},
      {"short, larger than the buffer", {{plat::fs_step_e::write, "", plat::fs_short_write, 1, 1}}, big, false,
       false, big},
  };
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "seam" + std::to_string(++n) + ".bin";
    plat::fault_fs_c faults;
    for (plat::fs_fault_s f : c.faults) {
      f.pattern = "*/" + rel;
      faults.add(f);
    }
    const std::string data(c.size, 'd');
    {
      // The faults apply while this scope object lives. The close belongs inside it: bytes still
      // buffered after a failed flush would then meet the fault again instead of reaching the file
      // and spoiling the expected 0 or 50. The fault object itself is declared outside, so it can
      // be asked for its count afterwards.
      plat::fs_scope_c installed(faults);
      zk_file_s* f = zk_fopen(("C:/" + rel).c_str(), "w", nullptr, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(zk_fwrite(data.data(), data.size(), f), c.write_fails ? 0u : data.size());
      EXPECT_EQ(zk_fflush(f), c.flush_fails ? -1 : 0);
      EXPECT_EQ(zk_ferror(f), c.write_fails || c.flush_fails ? uint32_t(plat::ERROR_DISK_FULL) : 0u);
      zk_fclose(f);
    }
    // Without this check the rows that expect full success would also pass if the stream's writes
    // bypassed the seam and no fault was ever met.
    EXPECT_GE(faults.failures(), 1u);
    EXPECT_EQ(content(rel), data.substr(0, c.on_disk));
  }
  // Reads and seeks of a stream are the seam's too.
  put("seam_read.txt", "0123456789");
  zk_file_s* f = zk_fopen("C:/seam_read.txt", "r+", nullptr, 0);
  ASSERT_NE(f, nullptr);
  char b[4] = {};
  // Reading three bytes from offset 6 gives "678" and leaves the position at 9.
  ASSERT_EQ(zk_fseek(f, 6), 0);
  EXPECT_EQ(zk_fread(b, 3, f), 3u);
  EXPECT_EQ(std::string(b, 3), "678");
  EXPECT_EQ(zk_ftell(f), 9);
  // C requires a repositioning call between reading and writing on an update stream, so this seek
  // both sets the offset and makes the switch legal. The two bytes replace "23" and leave the rest
  // alone.
  ASSERT_EQ(zk_fseek(f, 2), 0);
  EXPECT_EQ(zk_fwrite("ab", 2, f), 2u);
  EXPECT_EQ(zk_fclose(f), 0);
  EXPECT_EQ(content("seam_read.txt"), "01ab456789");
}

// The name "zk_stdout" yields the process's own output stream instead of a file. Closing that
// handle must release the wrapper alone, or later output of the test program would be lost; the
// fcntl call proves that the descriptor survived.
TEST_F(file_handle_test, standard_output_stays_open) {
  zk_file_s* f = zk_fopen("zk_stdout", "w", nullptr, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stream, stdout);
  EXPECT_EQ(zk_fwrite("", 0, f), 0u);
  // The seek has to report success although standard output may be a terminal or a pipe, which
  // cannot be positioned.
  EXPECT_EQ(zk_fseek(f, 1234), 0);
  EXPECT_EQ(zk_fclose(f), 0);
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_EQ(fflush(stdout), 0);
  EXPECT_GE(fprintf(stdout, "%s", ""), 0);
}

// With open_raw_handle there is no stdio stream behind the file, so position, short counts and
// errors come from the handle path. That is also why zk_setvbuf has nothing to act on and returns
// -1.
TEST_F(file_handle_test, handle_mode_reads_at_its_position) {
  put("h.txt", "0123456789");
  zk_file_s* f = zk_fopen("C:/h.txt", "r", nullptr, open_raw_handle);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stream, nullptr);
  char buf[16] = {};
  EXPECT_EQ(zk_fseek(f, 6), 0);
  // Four bytes remain from offset 6 of 10, so a request for 8 returns 4. Reaching the end is told
  // by the count and must not set the file's error.
  EXPECT_EQ(zk_fread(buf, 8, f), 4u);  // short count at the end, no error
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(zk_ferror(f), 0u);
  EXPECT_EQ(zk_ftell(f), 10);
  EXPECT_EQ(zk_fread(buf, 8, f), 0u);
  EXPECT_EQ(zk_ferror(f), 0u);
  EXPECT_EQ(zk_setvbuf(f, _IOFBF, 512), -1);
  EXPECT_EQ(zk_fclose(f), 0);

  // A file object with neither stream nor handle must fail in an orderly way: the read gives 0,
  // the position is -1, and the error 9 appears both in zk_ferror and as the result of
  // zk_ftruncate.
  zk_file_s empty;
  EXPECT_EQ(zk_fread(buf, 1, &empty), 0u);
  EXPECT_EQ(zk_ferror(&empty), 9u);
  EXPECT_EQ(zk_ftell(&empty), -1);
  EXPECT_EQ(zk_ftruncate(&empty, 0), 9u);
}

TEST_F(file_handle_test, asynchronous_requests) {
  put("a.bin", "abcdefgh");
  zk_file_s* f = zk_fopen("C:/a.bin", "r+", nullptr, open_async);
  ASSERT_NE(f, nullptr);
  mtk_event_c event;
  char buf[16] = {};
  // One request object serves three operations. Its length goes in as the bytes wanted and comes
  // back as the bytes moved, so it has to be set again before each call. The buffer and event are
  // borrowed through pointers and must stay alive until the wait has returned.
  aio_request_s r;
  r.file = f;
  r.event = &event;
  r.buffer = buf;
  r.offset = 2;
  r.length = 4;
  EXPECT_EQ(zk_aio_read(&r), 0u);
  EXPECT_EQ(zk_aio_wait(&r), 0u);
  EXPECT_TRUE(r.is_complete());
  EXPECT_TRUE(event.signaled());
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");

  r.offset = 20;  // past the end: nothing, no error
  r.length = 4;
  EXPECT_EQ(zk_aio_read(&r), 0u);
  EXPECT_EQ(r.length, 0u);

  memcpy(buf, "XY", 2);
  // The file has 8 bytes, so two bytes at offset 7 replace the final "h" and extend the file to 9.
  r.offset = 7;
  r.length = 2;
  EXPECT_EQ(zk_aio_write(&r), 0u);
  // The write has to be waited for before the file is closed and its content compared.
  EXPECT_EQ(zk_aio_wait(&r), 0u);
  EXPECT_EQ(zk_fclose(f), 0);
  EXPECT_EQ(content("a.bin"), "abcdefgXY");
}

// Creating over an existing file renews its modification time, empty or not
// (an empty one is not truncated, only touched).
TEST_F(file_handle_test, create_always_renews_the_time_of_an_existing_file) {
  for (const char* before : {"", "old"}) {
    SCOPED_TRACE(*before ? "with content" : "empty");
    put("t", before);
    // The file is dated far back first. A file just made by put would carry nearly the present
    // time, and a renewal could not be told from no change.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host("t").c_str(), old_times, 0), 0);
    zk_file_s* f = zk_fopen("C:/t", "w", nullptr, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zk_fclose(f), 0);
    struct stat st{};
    ASSERT_EQ(::stat(host("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  }
}

TEST_F(file_handle_test, create_errors) {
  struct error_case {
    const char* name;
    const char* path;
    void* transaction;
    uint32_t disposition;
    uint32_t error;
  };
  // Its address merely serves as a non-null transaction; the open must refuse it and not run
  // without one.
  int txn = 0;
  // A missing directory below a known drive gives the same error as a missing file.
  // ERROR_PATH_NOT_FOUND is kept for paths that lead to no place on a drive: an unmapped letter,
  // or ".." steps that climb above the drive.
  const error_case cases[] = {
      {"missing file", "C:/none", nullptr, zk_open_existing, plat::ERROR_FILE_NOT_FOUND},
      {"missing directory", "C:/no/dir/f", nullptr, zk_create_always, plat::ERROR_FILE_NOT_FOUND},
      {"drive not in the table", "Q:/x", nullptr, zk_open_always, plat::ERROR_PATH_NOT_FOUND},
      {"climbing out of the drive", "\\\\?\\C:\\..\\..\\x", nullptr, zk_open_always, plat::ERROR_PATH_NOT_FOUND},
      {"kernel transaction", "C:/t", &txn, zk_open_always, plat::ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row, since two neighbouring rows expect the same code and a stale value would
    // satisfy the second.
    plat::set_last_error(0);
    EXPECT_EQ(zk_create_file(c.path, zk_generic_write, c.disposition, c.transaction, true, 0), zk_invalid_handle);
    EXPECT_EQ(plat::last_error(), c.error);
  }
  put("exists", "x");
  EXPECT_EQ(zk_create_file("C:/exists", zk_generic_write, zk_create_new, nullptr, true, 0), zk_invalid_handle);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_EXISTS);
}

TEST_F(file_handle_test, access_rights_choose_what_the_handle_may_do) {
  put("r", "abc");
  struct access_case {
    uint32_t access;
    bool reads;
    bool writes;
  };
  // Rows share one file without disturbing each other. The first three that may write put "x" at
  // offset 10, the same byte again and again, after a gap of seven zero bytes behind "abc". The
  // append row's byte lands at offset 11, so the file ends with 12 bytes.
  const access_case cases[] = {
      {zk_generic_read, true, false},
      {zk_generic_write, false, true},
      {zk_generic_read | zk_generic_write, true, true},
      {zk_generic_all, true, true},
      {zk_file_read_data | zk_file_append_data, true, true},
      {0, true, false},  // for attributes and times: the host lets it read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    const zk_handle_t fd = zk_create_file("C:/r", c.access, zk_open_existing, nullptr, true, 0);
    ASSERT_NE(fd, zk_invalid_handle);
    char b[1];
    // The calls go to the descriptor directly, so they show the rights the host granted and not a
    // check made by the engine's own read and write functions.
    EXPECT_EQ(::pread(fd, b, 1, 0) == 1, c.reads);
    EXPECT_EQ(::pwrite(fd, "x", 1, 10) == 1, c.writes);
    ::close(fd);
  }
  // Append-only data access writes at the end whatever the offset.
  EXPECT_EQ(content("r"), std::string("abc") + std::string(7, '\0') + "x" + "x");
  // Directories open for their attributes.
  const zk_handle_t dir = zk_create_file("C:/", 0, zk_open_existing, nullptr, true, 0);
  EXPECT_NE(dir, zk_invalid_handle);
  ::close(dir);
}

// The fifth argument of zk_create_file is true for a shared open and false for an exclusive one.
// Both orders are tried: an exclusive open is refused while a shared one stands, and a shared open
// while an exclusive one stands.
TEST_F(file_handle_test, exclusive_open_shuts_out_others) {
  put("x", "1");
  const zk_handle_t shared = zk_create_file("C:/x", zk_generic_read, zk_open_existing, nullptr, true, 0);
  ASSERT_NE(shared, zk_invalid_handle);
  EXPECT_EQ(zk_create_file("C:/x", zk_generic_write, zk_create_always, nullptr, false, 0), zk_invalid_handle);
  EXPECT_EQ(plat::last_error(), plat::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(content("x"), "1");  // the refused create truncated nothing
  ::close(shared);
  const zk_handle_t alone = zk_create_file("C:/x", zk_generic_write, zk_open_existing, nullptr, false, 0);
  ASSERT_NE(alone, zk_invalid_handle);
  EXPECT_EQ(zk_create_file("C:/x", zk_generic_read, zk_open_existing, nullptr, true, 0), zk_invalid_handle);
  EXPECT_EQ(plat::last_error(), plat::ERROR_SHARING_VIOLATION);
  ::close(alone);
}

// A read of an existing entry opens it without a look first: what it finds,
// refuses and leaves behind is what the look decided before.
TEST_F(file_handle_test, a_read_opens_what_is_there_and_changes_nothing) {
  struct read_case {
    const char* name;
    const char* entry;  // made beneath C:
    int kind;           // 0 none, 1 file, 2 directory, 3 file held exclusively, 4 read-only file
    bool opens;
    uint32_t error;
  };
  const read_case cases[] = {
      {"plain file", "plain", 1, true, 0},
      {"missing file", "missing", 0, false, plat::ERROR_FILE_NOT_FOUND},
      {"missing directory", "no/dir/f", 0, false, plat::ERROR_FILE_NOT_FOUND},
      {"directory", "dir", 2, true, 0},
      {"held exclusively", "held", 3, false, plat::ERROR_SHARING_VIOLATION},
      {"read-only file", "ro", 4, true, 0},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = _root + "/drives/C/" + c.entry;
    const std::string path = std::string("C:/") + c.entry;
    if (c.kind == 2) {
      // Writing a neighbouring file makes the drive's directory, which mkdir needs as a parent, so
      // this row does not depend on the rows before it.
      put("file_beside", "x");
      ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
    } else if (c.kind != 0) {
      put(c.entry, "old");
    }
    if (c.kind == 4) ASSERT_EQ(::chmod(host.c_str(), 0444), 0);
    const int holder = c.kind == 3 ? ::open(host.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // A flock lock belongs to the open file description and not to the process. The engine's open
    // therefore conflicts with this one even though both come from the same test.
    if (holder >= 0) ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // Taken before the open and compared after it, so an attribute set by a mere read would be
    // noticed. It must come before the error is cleared, because the query fails for missing
    // entries and may leave an error of its own.
    const uint32_t before = zk_get_file_attributes(path.c_str(), nullptr);
    plat::set_last_error(0);
    const zk_handle_t fd = zk_create_file(path.c_str(), zk_generic_read, zk_open_existing, nullptr, true, 0);
    EXPECT_EQ(fd != zk_invalid_handle, c.opens);
    if (!c.opens) EXPECT_EQ(plat::last_error(), c.error);
    if (fd != zk_invalid_handle) ::close(fd);
    if (holder >= 0) ::close(holder);
    // Nothing made, nothing marked as made.
    EXPECT_EQ(exists(host), c.kind != 0);
    EXPECT_EQ(zk_get_file_attributes(path.c_str(), nullptr), before);
    if (c.kind == 1 || c.kind == 3 || c.kind == 4) EXPECT_EQ(content(c.entry), "old");
  }
}

TEST_F(file_handle_test, share_read_only_lets_readers_in_and_keeps_writers_out) {
  put("state.lock", "held");
  zk_file_s* holder = zk_fopen("C:/state.lock", "r+", nullptr, open_share_read_only);
  ASSERT_NE(holder, nullptr);
  // Writers are refused whether or not they pass open_share_read_only themselves. The modes "w"
  // and "w+" also show that the refusal comes before truncation.
  for (const char* mode : {"w+", "w", "r+", "a"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(zk_fopen("C:/state.lock", mode, nullptr, 0), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(zk_fopen("C:/state.lock", mode, nullptr, open_share_read_only), nullptr);
  }
  EXPECT_EQ(content("state.lock"), "held");  // no refused writer truncated it
  // A plain "r" open needs no flag of its own to be let in beside the holder, although the holder
  // may write.
  zk_file_s* reader = zk_fopen("C:/state.lock", "r", nullptr, 0);
  EXPECT_NE(reader, nullptr);
  zk_fclose(reader);
  zk_fclose(holder);  // the lock goes with the open
  zk_file_s* writer = zk_fopen("C:/state.lock", "w+", nullptr, 0);
  EXPECT_NE(writer, nullptr);
  zk_fclose(writer);
}

TEST_F(file_handle_test, attributes_and_read_only) {
  put("f", "data");
  EXPECT_EQ(zk_get_file_attributes("C:/f", nullptr), zk_attr_normal);
  EXPECT_EQ(zk_get_file_attributes("C:/", nullptr), zk_attr_directory);
  EXPECT_EQ(zk_get_file_attributes("C:/missing", nullptr), zk_invalid_file_attributes);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(zk_set_file_attributes("C:/f", zk_attr_readonly | zk_attr_archive, nullptr));
  EXPECT_EQ(zk_get_file_attributes("C:/f", nullptr), zk_attr_readonly | zk_attr_archive);
  struct stat st{};
  ASSERT_EQ(::stat(host("f").c_str(), &st), 0);
  // The read-only attribute is mirrored in the host's mode: no write bit is left for owner, group
  // or others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Read-only holds even for a privileged process.
  EXPECT_EQ(zk_fopen("C:/f", "r+", nullptr, 0), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  zk_file_s* r = zk_fopen("C:/f", "r", nullptr, 0);
  ASSERT_NE(r, nullptr);
  zk_fclose(r);
  ASSERT_TRUE(zk_set_file_attributes("C:/f", zk_attr_normal, nullptr));
  EXPECT_EQ(zk_get_file_attributes("C:/f", nullptr), zk_attr_normal);
}

// An overwrite through zk_create_always empties the file but keeps its hidden and system
// attributes, and it adds the archive attribute.
TEST_F(file_handle_test, overwriting_hidden_file_succeeds_at_second_attempt) {
  put("h", "old");
  ASSERT_TRUE(zk_set_file_attributes("C:/h", zk_attr_hidden | zk_attr_system, nullptr));
  const zk_handle_t fd = zk_create_file("C:/h", zk_generic_write, zk_create_always, nullptr, true, 0);
  ASSERT_NE(fd, zk_invalid_handle);
  ::close(fd);
  EXPECT_EQ(content("h"), "");
  EXPECT_EQ(zk_get_file_attributes("C:/h", nullptr), zk_attr_hidden | zk_attr_system | zk_attr_archive);
}

// A file made by its own descriptor (beneath a root, say) ends as a creation
// through the engine's open makes it: archive attribute, sharing lock, data.
TEST_F(file_handle_test, a_file_created_by_its_own_descriptor_is_what_a_creation_makes_it) {
  // The put is there for the drive's directory. The file is unlinked again so that the open below
  // really creates it.
  put("made_by_open", "");
  ::unlink((_root + "/drives/C/made_by_open").c_str());
  zk_file_s* opened = zk_fopen("C:/made_by_open", "w", nullptr, 0);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(zk_fwrite("abc", 3, opened), 3u);
  zk_fclose(opened);

  const int before = basic_file_c::num_open_files();
  const int fd = ::open((_root + "/drives/C/made_by_fd").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  basic_file_c file;
  // open_created takes over the descriptor; the path only supplies the name. From here on the
  // object counts as an open file and closes the descriptor itself.
  ASSERT_TRUE(file.open_created(fd, "C:/made_by_fd", "w"));
  EXPECT_STREQ(file.name(), "C:/made_by_fd");
  EXPECT_EQ(basic_file_c::num_open_files(), before + 1);
  // Shared as an ordinary open is: an exclusive open is shut out meanwhile.
  EXPECT_EQ(zk_create_file("C:/made_by_fd", zk_generic_write, zk_open_existing, nullptr, false, 0), zk_invalid_handle);
  EXPECT_EQ(plat::last_error(), plat::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(file.write("abc", 3), 3);
  EXPECT_TRUE(file.close());
  EXPECT_EQ(basic_file_c::num_open_files(), before);
  EXPECT_EQ(content("made_by_fd"), content("made_by_open"));
  EXPECT_EQ(zk_get_file_attributes("C:/made_by_fd", nullptr), zk_get_file_attributes("C:/made_by_open", nullptr));

  // Refused, the descriptor is closed all the same.
  for (const char* mode : {static_cast<const char*>(nullptr), "w"}) {
    SCOPED_TRACE(mode ? mode : "no mode");
    const int again = ::open((_root + "/drives/C/made_by_fd").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    const int locker = mode ? ::open((_root + "/drives/C/made_by_fd").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (locker >= 0) {
      ASSERT_EQ(::flock(locker, LOCK_EX | LOCK_NB), 0);  // held: the sharing lock fails
    }
    EXPECT_EQ(zk_fdopen_created(again, mode, true, 0), nullptr);
    EXPECT_EQ(::fcntl(again, F_GETFD), -1);
    if (locker >= 0) ::close(locker);
  }
  EXPECT_EQ(basic_file_c::num_open_files(), before);
}

// The switch has no object to belong to and is not turned off here, so the first check needs a
// process in which nothing has enabled it yet.
TEST_F(file_handle_test, security_access_switch_does_not_block_opening) {
  put("s", "x");
  EXPECT_FALSE(zk_security_access_enabled());
  zk_enable_security_access();
  EXPECT_TRUE(zk_security_access_enabled());
  zk_file_s* f = zk_fopen("C:/s", "r", nullptr, 0);
  ASSERT_NE(f, nullptr);
  zk_fclose(f);
}

// The counter follows handles and not files: the guard adds one, a duplicate adds another, and
// each goes with its own close. Closing an invalid handle returns false and must not lower the
// count, and a failed open must not raise it.
TEST_F(file_handle_test, open_file_counter_returns_to_its_value) {
  put("c", "x");
  const int before = basic_file_c::num_open_files();
  {
    basic_file_c::auto_release_file_handle_c guard("C:/c", zk_generic_read, zk_open_existing, nullptr);
    ASSERT_NE(guard.handle(), zk_invalid_handle);
    EXPECT_EQ(basic_file_c::num_open_files(), before + 1);
    const zk_handle_t dup = basic_file_c::_duplicate_handle(guard.handle());
    ASSERT_NE(dup, zk_invalid_handle);
    EXPECT_EQ(basic_file_c::num_open_files(), before + 2);
    EXPECT_TRUE(basic_file_c::_close_handle(dup));
    EXPECT_FALSE(basic_file_c::_close_handle(zk_invalid_handle));
  }
  EXPECT_EQ(basic_file_c::num_open_files(), before);
  basic_file_c::auto_release_file_handle_c missing;
  EXPECT_EQ(missing.open("C:/none", zk_generic_read, nullptr), zk_invalid_handle);
  EXPECT_EQ(basic_file_c::num_open_files(), before);
}

}  // namespace
