/*
 * Checks the snapshot format both as raw bytes and through its readers. The snapshots come from
 * dir_snapshot_c walking a directory, from repl_file_c records written straight into a
 * snap_file_c, or from write_hand_snapshot, which supplies names and bytes to be refused. The
 * layout is a 14-byte header, records that begin with a length-prefixed name, and an end marker
 * shaped like one more name. Readers carry the last directory forward to the file records after
 * it, so the order of records is part of their meaning. A writer adds the end marker and closes
 * the file before anything reads it back.
 */
#include <sys/stat.h>

#include <cstring>

#include "authentication/object_security.h"
#include "host_root_fixture.h"
#include "snap_test_support.h"

namespace {

class snapshot_file_test : public host_root_fixture {
 protected:
  // A host path, while build() takes engine paths such as C:/data for host("data"). Calls without
  // an argument name the same file, so a later snapshot in a test replaces the earlier one.
  std::string snap(const std::string& name = "s.snap") { return _root + "/" + name; }
};

TEST_F(snapshot_file_test, empty_root_gives_header_root_record_and_end_marker) {
  plat::make_dirs(host("data"));
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
  const std::string b = file_bytes(snap());
  // 14 bytes of header, 32 of root record (offsets 14 to 45) and 6 of end marker make 52.
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(b.substr(0, 14), std::string(14, '\0'));
  // The length is big-endian and counts the NUL, so "." is stored as 2. The explicit size 6 keeps
  // the embedded NULs, which a plain literal would cut at the first byte.
  EXPECT_EQ(b.substr(14, 6), std::string("\0\0\0\2.\0", 6));
  EXPECT_EQ(uint8_t(b[20]), 0x20);  // record flags: 32-bit size
  EXPECT_EQ(b[21], '-');
  EXPECT_EQ(b.substr(46), std::string("\0\0\0\2\xFF\0", 6));
  EXPECT_EQ(s.file_count(), 0u);
  EXPECT_EQ(s.byte_count(), 0u);
  ASSERT_TRUE(s.read_header_only());
  EXPECT_EQ(s.file_count(), 0u);
  probe_c p;
  std::vector<probe_c::rec_s> recs;
  ASSERT_TRUE(p.read_all(snap(), &recs));
  ASSERT_EQ(recs.size(), 1u);
  // The root is stored as "." but read back as an empty name, so names below it join without a
  // prefix.
  EXPECT_EQ(recs[0].name, "");
  EXPECT_EQ(recs[0].flags, 0x20);
}

TEST_F(snapshot_file_test, every_record_reads_back_as_written) {
  put("sd_source", "x");
  auto sd = std::make_unique<file_security_c>();
  ASSERT_TRUE(sd->get_file_security_descriptor(host("sd_source").c_str(), false, 7));
  struct row_s {
    const char* what;
    const char* name;
    bool dir;
    uint32_t extra_mode;
    uint64_t size;
    std::string link;
    bool with_sd;
    uint8_t flags;
  };
  // Link rows carry both bits, and the check after reading wants both back.
  const uint32_t link = file_mode_c::s_link | file_mode_c::s_reparse;
  // The flags follow from how a row is written: 0x20 for a size that fits 32 bits, 0x08 with an
  // ACL digest, 0x02 with a content digest, 0x04 with a descriptor. A plain file is thus 0x2A, a
  // directory without content digest 0x28, the file with a descriptor 0x2E, and 4294967296 drops
  // 0x20 to give 0x0A.
  const row_s rows[] = {
      {"plain file", "a.txt", false, 0, 5, "", false, 0x2A},
      {"empty file", "empty", false, 0, 0, "", false, 0x2A},
      {"directory", "sub/deep", true, 0, 0, "", false, 0x28},
      {"link inside", "l1", false, link, 0, "*(&/a.txt", false, 0x2A},
      {"link outside", "l2", false, link, 0, "!(&/etc/passwd", false, 0x2A},
      {"stream of a file", "a.txt:s1:$DATA", false, snap_n::mode_stream_of_file, 3, "", false, 0x2A},
      {"stream of a directory", ":ds:$DATA", false, snap_n::mode_stream_of_dir, 3, "", false, 0x2A},
      {"largest 32-bit size", "big1", false, file_mode_c::s_sparse, 4294967295ull, "", false, 0x2A},
      {"first 64-bit size", "big2", false, file_mode_c::s_sparse, 4294967296ull, "", false, 0x0A},
      {"descriptor", "sec", false, 0, 1, "", true, 0x2E},
  };
  snap_file_c f;
  ASSERT_TRUE(f.open(snap(), snap_file_c::open_new));
  write_snapshot_header(f, 1, 1, 0, 0);
  // Counts up so that neighbouring fields never share a value: the first row gets ...7789 for
  // content and ...778A for the ACL. A directory takes one number, not two.
  uint64_t digest = 0x1122334455667788ull;
  for (const auto& r : rows) {
    repl_file_c rec;
    rec.mode.set_hostmode(r.dir ? 0x10 : 0x80);
    rec.mode.set_zkmode(rec.mode.mode() | r.extra_mode);
    rec.name << r.name;
    rec.size = r.size;
    rec.mtime = 1700000000 + int64_t(r.size % 1000);
    rec.uid = 501;
    rec.gid = 20;
    rec.content_digest = r.dir ? 0 : ++digest;
    rec.acl_digest = ++digest;
    rec.link_target << r.link.c_str();
    // The record owns its descriptor, so it gets a copy and sd stays usable for another row.
    if (r.with_sd) rec.sd = std::make_unique<file_security_c>(*sd);
    // Directories are written with content mode 0; a descriptor needs mode 3.
    rec.write_record(f, true, r.dir ? 0 : (r.with_sd ? 3 : 1), r.with_sd ? 3 : 1);
    // A stream of a directory belongs to the directory before it.
  }
  write_end_marker(f);
  ASSERT_TRUE(f.close());

  probe_c p;
  std::vector<probe_c::rec_s> back;
  ASSERT_TRUE(p.read_all(snap(), &back));
  ASSERT_EQ(back.size(), std::size(rows));
  // Restarts the count; the checks below must step it in the writing order, content before ACL,
  // and skip the content step for directories, or later rows would compare against the wrong
  // numbers.
  digest = 0x1122334455667788ull;
  for (size_t i = 0; i < back.size(); ++i) {
    const auto& r = rows[i];
    const auto& b = back[i];
    SCOPED_TRACE(r.what);
    EXPECT_EQ(b.flags, r.flags);
    EXPECT_EQ(b.origin, '-');
    EXPECT_EQ(b.mtime, 1700000000 + int64_t(r.size % 1000));
    EXPECT_EQ(b.uid, 501);
    EXPECT_EQ(b.gid, 20);
    EXPECT_EQ(b.size, r.size);
    EXPECT_EQ(bool(b.mode & file_mode_c::s_dir), r.dir);
    EXPECT_EQ(b.mode & r.extra_mode, r.extra_mode);
    EXPECT_EQ(b.content, r.dir ? 0u : ++digest);
    EXPECT_EQ(b.acl, ++digest);
    EXPECT_EQ(b.link, r.link);
    EXPECT_EQ(b.has_sd, r.with_sd);
  }
  // Names as the readers form them: directories whole, files below the last directory.
  EXPECT_EQ(back[0].name, "a.txt");
  // This record becomes the current directory: "l1" after it reads as "sub/deep/l1", while a name
  // that starts with a colon is attached without a slash.
  EXPECT_EQ(back[2].name, "sub/deep");
  EXPECT_EQ(back[3].name, "sub/deep/l1");
  EXPECT_EQ(back[5].name, "sub/deep/a.txt:s1:$DATA");
  EXPECT_EQ(back[6].name, "sub/deep:ds:$DATA");
}

TEST_F(snapshot_file_test, record_names_join_their_directory) {
  struct row_s {
    const char* name;
    const char* dir;
    const char* expected;
  } rows[] = {{"f", "", "f"}, {"f", nullptr, "f"}, {"f", "a/b", "a/b/f"}, {":s:$DATA", "a/f", "a/f:s:$DATA"},
              {nullptr, "a", ""}};
  for (const auto& r : rows) {
    repl_file_c rec;
    rec.name << "old";
    rec.set_name(r.name, r.dir);
    EXPECT_STREQ(rec.name.c_str(), r.expected) << (r.name ? r.name : "null");
  }
  // The record's own name as either part.
  repl_file_c rec;
  rec.name << "d/e";
  // The directory argument points into the string being rewritten, so set_name() must not lose the
  // old text before it has used it.
  rec.set_name("f", rec.name.c_str());
  EXPECT_STREQ(rec.name.c_str(), "d/e/f");
  rec.set_name(rec.name.c_str(), "top");
  EXPECT_STREQ(rec.name.c_str(), "top/d/e/f");
}

TEST_F(snapshot_file_test, records_across_read_windows_read_back_whole) {
  // Several mebibytes of records of varied lengths, so that some records
  // start in one read window and end in the next.
  constexpr int count = 90000;
  // Fills the record for writing and later rebuilds the expected one, so both sides depend on i
  // alone. The name is truncated first because the same record is reused.
  auto make = [](int i, repl_file_c* rec) {
    rec->mode.set_hostmode(0x80);
    rec->name.truncate(0);
    rec->name << ("f" + std::to_string(i) + std::string(size_t(i % 37), 'x')).c_str();
    // Multiples of 3 need a 64-bit size: i = 3 gives 4294967299, i = 4 gives 4. Record lengths
    // therefore vary by more than the name.
    rec->size = i % 3 ? uint64_t(i) : (uint64_t(1) << 32) + uint64_t(i);
    rec->mtime = 1700000000 + i;
    rec->mtime_ns = i % 5 ? uint32_t(i) * 7u : 0u;
    rec->uid = 1000 + i;
    rec->gid = 2000 - i;
    rec->content_digest = uint64_t(i) * 0x9E3779B97F4A7C15ull;
  };
  {
    snap_file_c f;
    ASSERT_TRUE(f.open(snap(), snap_file_c::open_new));
    write_snapshot_header(f, 1, 0, 0, 0);
    repl_file_c rec;
    for (int i = 0; i < count; ++i) {
      make(i, &rec);
      // The last argument says whether the fraction of the time is written. Record 7 holds 49 ns
      // but is written without it and must read back as 0; record 10 is written with a known
      // fraction of 0.
      rec.write_record(f, true, 1, 0, i % 2 == 0);
    }
    write_end_marker(f);
    ASSERT_TRUE(f.close());
  }
  snap_file_c f;
  ASSERT_TRUE(f.open(snap(), snap_file_c::open_read));
  // Guards the test itself: a smaller file might not reach past one read window.
  ASSERT_GT(f.file_size(), uint64_t(3) << 20);
  f.rewind();
  // The four reads take the header's 1 + 1 + 4 + 8 = 14 bytes, which leaves the position at the
  // first name.
  f.extract_uchar();
  f.extract_uchar();
  f.extract_uint();
  f.extract_uint64();
  // got is reused across records, so a field that _read() left over from the record before would
  // show as a mismatch.
  repl_file_c want, got;
  std::string name;
  int mismatched = 0;
  for (int i = 0; i < count; ++i) {
    make(i, &want);
    // The name comes first and _read() takes the rest of the record. A failure stops the test,
    // since the position of the next record is then unknown.
    ASSERT_TRUE(f.read_text(snap_n::max_name, &name)) << i;
    ASSERT_GT(got._read(f), 0) << i;
    const bool fraction = i % 2 == 0;
    if (name != want.name.c_str() || got.size != want.size || got.mtime != want.mtime || got.uid != want.uid ||
        got.gid != want.gid || got.mode.mode() != want.mode.mode() || got.content_digest != want.content_digest ||
        got.fraction_known() != fraction || got.mtime_ns != (fraction ? want.mtime_ns : 0u))
      ++mismatched;
  }
  EXPECT_EQ(mismatched, 0);
  EXPECT_TRUE(f.read_text(snap_n::max_name, &name));
  EXPECT_EQ(name, "\xFF");
}

TEST_F(snapshot_file_test, sparse_bit_is_cleared_when_sparse_support_is_off) {
  snap_file_c f;
  ASSERT_TRUE(f.open(snap(), snap_file_c::open_new));
  write_snapshot_header(f, 0, 0, 0, 0);
  // Both records start with the sparse bit set; only the second argument of write_record()
  // differs.
  for (bool keep : {true, false}) {
    repl_file_c rec;
    rec.mode.set_zkmode(rec.mode.mode() | file_mode_c::s_sparse);
    rec.name << (keep ? "kept" : "cleared");
    rec.write_record(f, keep, 0, 0);
  }
  write_end_marker(f);
  ASSERT_TRUE(f.close());
  probe_c p;
  std::vector<probe_c::rec_s> back;
  ASSERT_TRUE(p.read_all(snap(), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].mode & file_mode_c::s_sparse);
  EXPECT_FALSE(back[1].mode & file_mode_c::s_sparse);
}

TEST_F(snapshot_file_test, link_text_marks) {
  struct row_s {
    const char* target;
    const char* root;
    uint32_t kind;
    bool file_link;
    const char* text;
  } rows[] = {
      {"C:/data/name", "C:/data/", 1, true, "*(&name"},
      {"C:/data/name", "C:/data", 1, true, "*(&/name"},
      {"c:/DATA/name", "C:/data", 1, true, "*(&/name"},
      {"D:/elsewhere", "C:/data", 3, false, "!)#D:/elsewhere"},
      {"C:/data", "C:/data", 1, false, "!(#C:/data"},
      {"C:/database/x", "C:/data", 1, true, "!(&C:/database/x"},
      {"C:/data/x", nullptr, 1, true, "!(&C:/data/x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(make_link_text(r.target, r.root, r.kind, r.file_link), r.text);
  }
}

// Names a peer's file may not hand on, and lengths it may not make us allocate.
TEST_F(snapshot_file_test, unsafe_or_damaged_records_fail_the_read) {
  struct row_s {
    const char* what;
    std::string name;
    bool dir;
  } rows[] = {
      {"parent component", "a/../b", true},
      {"dot component", "a/./b", true},
      {"empty component", "a//b", true},
      {"drive", "C:/x", true},
      {"leading separator", "/etc", true},
      {"file with a separator", "x/y", false},
      // Either separator splits a name.
      {"parent component between backslashes", "a\\..\\b", true},
      {"empty component of mixed separators", "a/\\b", true},
      {"trailing separator", "a\\", true},
      {"file with a backslash", "x\\y", false},
      {"file ending in a backslash", "x\\", false},
      {"file named ..", "..", false},
      {"long path", std::string(4096, 'a'), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    hand_rec_s bad{r.name, r.dir};
    bad.raw_name = true;
    write_hand_snapshot(snap(), {{"", true}, bad});
    probe_c p;
    std::vector<probe_c::rec_s> back;
    EXPECT_FALSE(p.read_all(snap(), &back));
  }
  // A file's name in a directory read before it is checked alone; the whole
  // path still holds the limits.
  const std::string deep = std::string(2000, 'd') + "/" + std::string(2000, 'e');
  // deep is 2000 + 1 + 2000 = 4001 characters. With a slash and 100 more the path has 4102 and is
  // refused; with a slash and 93 it has exactly 4095 and passes.
  const struct {
    const char* what;
    std::string dir, name;
    bool safe;
  } inside[] = {
      {"file named .. below the root", "sub", "..", false},
      {"file named . below the root", "sub", ".", false},
      {"parent with a stream", "sub", "..:s:$DATA", false},
      {"path beyond the limit", deep, std::string(100, 'f'), false},
      {"a drive-like name below the root", "sub", "C:x", true},
      {"a dotted name", "sub", "..x", true},
      {"path at the limit", deep, std::string(4095 - deep.size() - 1, 'f'), true},
  };
  for (const auto& r : inside) {
    SCOPED_TRACE(r.what);
    std::string scratch;
    // With true the answer must match a check of the whole joined path; with false the directory
    // counts as checked already.
    EXPECT_EQ(snap_n::is_safe_file_record(r.dir, r.name, true, &scratch),
              snap_n::is_safe_record_path(r.dir + "/" + r.name));
    EXPECT_EQ(snap_n::is_safe_file_record(r.dir, r.name, false, &scratch), r.safe);
    hand_rec_s file{r.name, false};
    file.raw_name = true;
    // The record after the file makes an accepted name prove that reading goes on past it.
    write_hand_snapshot(snap(), {{"", true}, {r.dir, true}, file, {"next", false}});
    probe_c p;
    std::vector<probe_c::rec_s> back;
    EXPECT_EQ(p.read_all(snap(), &back), r.safe);
  }
  // A length beyond the file, a zero length, a name without its NUL, no end marker.
  write_hand_snapshot(snap(), {{"", true}, {"f", false, 3}});
  const std::string good = file_bytes(snap());
  auto damaged = [&](std::string bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the probe opens it.
    std::ofstream(snap(), std::ios::binary | std::ios::trunc) << bytes;
    probe_c p;
    std::vector<probe_c::rec_s> back;
    return !p.read_all(snap(), &back);
  };
  std::string b = good;
  // Changes the top byte of the length, turning 2 into 0x7F000002, about 2 GB.
  b[14] = '\x7F';  // name length of the root record
  EXPECT_TRUE(damaged(b));
  b = good;
  std::memset(&b[14], 0, 4);
  EXPECT_TRUE(damaged(b));
  b = good;
  b[19] = 'x';  // the root name's NUL
  EXPECT_TRUE(damaged(b));
  // Six bytes are the whole end marker; nine also cut three bytes off the last record.
  EXPECT_TRUE(damaged(good.substr(0, good.size() - 6)));
  EXPECT_TRUE(damaged(good.substr(0, good.size() - 9)));
  // The undamaged bytes must pass, or the failures above would prove nothing.
  EXPECT_FALSE(damaged(good));
  // A name that only begins with 0xFF is an ordinary name.
  write_hand_snapshot(snap(), {{"", true}, {"\xFFx", false}});
  probe_c p;
  std::vector<probe_c::rec_s> back;
  ASSERT_TRUE(p.read_all(snap(), &back));
  ASSERT_EQ(back.size(), 2u);
  // The end marker is the single byte 0xFF with length 2; this name has length 3, so the reader
  // must compare the whole name.
  EXPECT_EQ(back[1].name, "\xFFx");
}

TEST_F(snapshot_file_test, volume_entry_only) {
  plat::make_dirs(host("data"));
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  ASSERT_TRUE(s.build("C:/data", 2, 2, 3, false, nullptr, true, 13));
  probe_c p;
  std::vector<probe_c::rec_s> back;
  ASSERT_TRUE(p.read_all(snap(), &back));
  ASSERT_EQ(back.size(), 1u);
  // The volume entry takes the place of the root record, and like it is not counted as a file.
  EXPECT_EQ(back[0].name, "$$zk-volume");
  EXPECT_TRUE(back[0].mode & file_mode_c::s_volume);
  EXPECT_EQ(s.file_count(), 0u);
}

}  // namespace
