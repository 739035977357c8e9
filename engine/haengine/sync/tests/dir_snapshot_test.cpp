#include <fcntl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "host_root_fixture.h"
#include "platform/named_streams.h"
#include "platform/reparse.h"
#include "snap_test_support.h"
#include "sync/changed_files.h"
#include "sync/in_place_mark.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/exchange.h"
#include "utl/long_proc.h"
#include "utl/file_handle.h"
#include "utl/file_system_info.h"
#include "utl/root_dir.h"

namespace {

class walk_test : public host_root_fixture {
 protected:
  std::string snap(const std::string& name = "s.snap") { return _root + "/" + name; }
  // The tree of the walk tests below C:/data, and a directory outside it.
  // sparse_size: reading 4 GiB of holes for digests takes long; the digest tests use less.
  void make_tree(int64_t sparse_size = 4294967296ll) {
    plat::make_dirs(host("data/sub/deep"));
    put("data/a.txt", "hello");
    put("data/B.txt", "world!");
    put("data/empty", "");
    put("data/h1", "linked");
    ASSERT_EQ(::link(host("data/h1").c_str(), host("data/h2").c_str()), 0);
    put("data/sparse", "");
    ASSERT_EQ(::truncate(host("data/sparse").c_str(), sparse_size), 0);
    ASSERT_TRUE(zk_set_file_attributes("C:/data/sparse", zk_attr_sparse_file, nullptr));
    put("data/sub/f.txt", "f");
    put("data/sub/deep/g.txt", "g");
    std::string data;
    ASSERT_TRUE(plat::named_stream_path(host("data/a.txt"), "s1", true, &data));
    std::ofstream(data) << "stream";
    ASSERT_TRUE(plat::named_stream_path(host("data/sub"), "ds", true, &data));
    std::ofstream(data) << "dir stream";
    ASSERT_EQ(::symlink(host("data/a.txt").c_str(), host("data/link_f").c_str()), 0);
    plat::make_dirs(_root + "/outside/x");
    ASSERT_EQ(::symlink((_root + "/outside").c_str(), host("data/dlink").c_str()), 0);
  }
  // The walk's notes reach the trace.
  static void trace_notes() {
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File dir_snapshot.cpp +note")) << buf;
  }
  std::vector<probe_c::rec_s> read(const std::string& path) {
    probe_c p;
    std::vector<probe_c::rec_s> out;
    EXPECT_TRUE(p.read_all(path, &out));
    return out;
  }
  static std::vector<std::string> names(const std::vector<probe_c::rec_s>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.name);
    return out;
  }
};

TEST_F(walk_test, real_tree_in_depth_first_order) {
  make_tree();
  for (const char* root : {"C:/data", "C:/data/"}) {
    SCOPED_TRACE(root);
    dir_snapshot_c s(1, 1, nullptr, 0);
    s.set_path(snap());
    ASSERT_TRUE(s.build(root, 0, 0, 3, false, nullptr, false, 13)) << s.error_text();
    EXPECT_EQ(s.error_text(), "");
    const auto recs = read(snap());
    const std::vector<std::string> expected = {
        "",         "a.txt",    "a.txt:s1:$DATA", "B.txt", "empty", "h1", "h2", "link_f", "sparse", "dlink",
        "sub",      "sub:ds:$DATA", "sub/f.txt", "sub/deep", "sub/deep/g.txt"};
    ASSERT_EQ(names(recs), expected);
    // Files, not directories or streams, are counted.
    EXPECT_EQ(s.file_count(), 9u);
    EXPECT_EQ(s.byte_count(), 5u + 6 + 0 + 6 + 6 + 0 + 4294967296ull + 1 + 1);
    const bool slash = std::string(root).back() == '/';
    EXPECT_EQ(recs[7].link, slash ? "*(&a.txt" : "*(&/a.txt");
    EXPECT_TRUE(recs[7].mode & file_mode_c::s_link);
    // The link to a directory outside: not listed, its target kept whole.
    EXPECT_EQ(recs[9].flags & 0x40, 0x40);
    EXPECT_EQ(recs[9].link, "!(#" + _root + "/outside");
    EXPECT_TRUE(recs[9].mode & file_mode_c::s_dir);
    // Hard links share their identity; the sparse file keeps its size and bit.
    EXPECT_TRUE(recs[5].mode & file_mode_c::s_hlink);
    EXPECT_TRUE(recs[6].mode & file_mode_c::s_hlink);
    EXPECT_EQ(recs[8].size, 4294967296ull);
    EXPECT_EQ(recs[8].flags & 0x20, 0);
    EXPECT_TRUE(recs[8].mode & file_mode_c::s_sparse);
    EXPECT_EQ(recs[4].size, 0u);
    EXPECT_EQ(recs[4].flags & 0x20, 0x20);
    EXPECT_TRUE(recs[2].mode & snap_n::mode_stream_of_file);
    EXPECT_EQ(recs[2].size, 6u);
    EXPECT_TRUE(recs[11].mode & snap_n::mode_stream_of_dir);
    for (const auto& r : recs) EXPECT_EQ(r.origin, '-');
    std::string skipped;
    ASSERT_TRUE(s.skipped_links(&skipped));
    EXPECT_EQ(skipped, std::string("\"") + root + (slash ? "" : "/") + "dlink\"");
  }
}

// Links to directories are recorded, their contents never walked; only those
// whose targets the replica would not hold are named as left out. A link into
// the root by an absolute path is kept relative to the root.
TEST_F(walk_test, only_links_that_leave_the_root_are_named_left_out) {
  plat::make_dirs(host("data/sub/deep"));
  plat::make_dirs(_root + "/outside");
  struct link_s {
    const char* name;
    std::string target;
    const char* text;  // the record's link text; null: "!(#" and the target
  };
  const std::vector<link_s> links{
      {"in_rel", "sub", nullptr},
      {"in_abs", host("data/sub"), "*(#/sub"},
      {"sub/up_and_down", "../sub/deep", nullptr},
      {"sub/dot", "./deep/.", nullptr},
      {"out_rel", "../../../outside", nullptr},
      {"sub/out_climb", "../../data/sub", nullptr},
      {"out_abs", _root + "/outside", nullptr},
  };
  for (const link_s& l : links) ASSERT_EQ(::symlink(l.target.c_str(), host(std::string("data/") + l.name).c_str()), 0);
  dir_snapshot_c s(1, 1, nullptr, 0);
  s.set_path(snap());
  ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
  std::map<std::string, probe_c::rec_s> by_name;
  for (const auto& r : read(snap())) by_name[r.name] = r;
  for (const link_s& l : links) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(by_name.count(l.name), 1u);
    const probe_c::rec_s& r = by_name[l.name];
    EXPECT_TRUE(r.mode & file_mode_c::s_link);
    EXPECT_EQ(r.flags & 0x40, 0x40);
    EXPECT_EQ(r.link, l.text ? std::string(l.text) : "!(#" + l.target);
  }
  std::string skipped;
  s.skipped_links(&skipped);
  // Those that leave it, in the walk's order.
  EXPECT_EQ(skipped, "\"C:/data/out_abs\",\"C:/data/out_rel\",\"C:/data/sub/out_climb\"");
}

// Each record carries its entry's permission bits exactly and its owner, a
// link its owner alone.
TEST_F(walk_test, records_carry_modes_and_owners) {
  plat::make_dirs(host("data/private"));
  put("data/private/secret", "s");
  put("data/tool", "t");
  ASSERT_EQ(::symlink("tool", host("data/to_tool").c_str()), 0);
  struct entry_s {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const std::vector<entry_s> entries{
      {"private", 02750, 1000, 1001}, {"private/secret", 0600, 1000, 1000}, {"tool", 04755, 0, 3}};
  for (const entry_s& e : entries) {
    ASSERT_EQ(::chown(host(std::string("data/") + e.name).c_str(), e.uid, e.gid), 0);
    ASSERT_EQ(::chmod(host(std::string("data/") + e.name).c_str(), e.mode), 0);
  }
  ASSERT_EQ(::lchown(host("data/to_tool").c_str(), 7, 8), 0);
  dir_snapshot_c s(1, 1, nullptr, 0);
  s.set_path(snap());
  ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
  std::map<std::string, probe_c::rec_s> by_name;
  for (const auto& r : read(snap())) by_name[r.name] = r;
  for (const entry_s& e : entries) {
    SCOPED_TRACE(e.name);
    const probe_c::rec_s& r = by_name[e.name];
    EXPECT_TRUE(r.mode & file_mode_c::s_exact_permissions);
    EXPECT_EQ(file_mode_c::posix_permissions(r.mode), e.mode);
    EXPECT_EQ(r.uid, int32_t(e.uid));
    EXPECT_EQ(r.gid, int32_t(e.gid));
  }
  EXPECT_FALSE(by_name["to_tool"].mode & file_mode_c::s_exact_permissions);
  EXPECT_EQ(by_name["to_tool"].uid, 7);
  EXPECT_EQ(by_name["to_tool"].gid, 8);
}

TEST_F(walk_test, junction_and_special_files) {
  plat::make_dirs(host("data"));
  plat::make_dirs(_root + "/target");
  ASSERT_EQ(::symlink((_root + "/target").c_str(), host("data/j").c_str()), 0);
  plat::reparse_info_s info;
  info.kind = plat::reparse_kind_junction;
  info.tag = plat::IO_REPARSE_TAG_MOUNT_POINT;
  ASSERT_TRUE(plat::set_reparse_info(host("data/j"), info));
  ASSERT_EQ(::mkfifo(host("data/fifo").c_str(), 0600), 0);
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  trace_notes();
  trace_capture_c trace;
  ASSERT_TRUE(s.build("C:/data", 2, 0, 0, false, nullptr, false, 13)) << s.error_text();
  EXPECT_TRUE(trace.holds("is junction point, skip contents"));
  const auto recs = read(snap());
  ASSERT_EQ(names(recs), (std::vector<std::string>{"", "fifo", "j"}));
  EXPECT_TRUE(recs[1].mode & snap_n::mode_special_file);
  EXPECT_EQ(recs[1].content, 0u);
  EXPECT_EQ(recs[2].link, "!)#" + _root + "/target");
  EXPECT_EQ(recs[2].flags & 0x40, 0x40);
}

TEST_F(walk_test, md5_pass_rewrites_only_the_digest_fields) {
  make_tree(3 << 20);
  dir_snapshot_c one(1, 0, nullptr, 0), two(1, 0, nullptr, 0);
  one.set_path(snap("one.snap"));
  two.set_path(snap("two.snap"));
  ASSERT_TRUE(one.build("C:/data", 1, 1, 3, false, nullptr, false, 13)) << one.error_text();
  const std::string before = file_bytes(snap("one.snap"));
  for (const auto& r : read(snap("one.snap"))) EXPECT_EQ(r.content, 0u) << r.name;
  ASSERT_TRUE(one.add_md5("C:/data", true, true)) << one.error_text();
  const std::string after = file_bytes(snap("one.snap"));
  ASSERT_EQ(after.size(), before.size());
  // Every changed byte lies in an 8-byte field that was zero.
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    ++changed;
    EXPECT_EQ(before[i], 0) << "byte " << i;
  }
  EXPECT_GT(changed, 0u);
  const auto recs = read(snap("one.snap"));
  EXPECT_NE(recs[1].content, 0u);  // a.txt
  EXPECT_NE(recs[1].acl, 0u);
  EXPECT_NE(recs[2].content, 0u);  // its stream
  EXPECT_NE(recs[0].acl, 0u);      // the root directory
  EXPECT_EQ(recs[4].content, 0u);  // the empty file
  EXPECT_EQ(recs[7].content, 0u);  // the link
  // Computed during the walk: the same file.
  ASSERT_TRUE(two.build("C:/data", 2, 2, 3, false, nullptr, false, 13)) << two.error_text();
  EXPECT_EQ(file_bytes(snap("two.snap")), after);
}

// The walk and the pass compute content digests ahead on other threads, a
// few hundred files at most before the record they write: every record
// still gets its own file's digest, and a file gone since the walk gets none.
TEST_F(walk_test, digests_computed_ahead_land_in_their_own_records) {
  plat::make_dirs(host("data"));
  for (int i = 0; i < 700; ++i) {
    const size_t size = size_t(i * 37 % 5000) + (i % 150 == 0 ? 3u << 20 : 0);
    put("data/f" + std::to_string(1000 + i), std::string(size, char('a' + i % 26)));
  }
  dir_snapshot_c walked(1, 0, nullptr, 0), later(1, 0, nullptr, 0);
  walked.set_path(snap("walked.snap"));
  later.set_path(snap("later.snap"));
  ASSERT_TRUE(walked.build("C:/data", 2, 2, 3, false, nullptr, false, 13)) << walked.error_text();
  ASSERT_TRUE(later.build("C:/data", 1, 1, 3, false, nullptr, false, 13)) << later.error_text();
  ASSERT_EQ(::unlink(host("data/f1300").c_str()), 0);
  trace_capture_c trace;
  ASSERT_TRUE(later.add_md5("C:/data", true, false)) << later.error_text();
  EXPECT_TRUE(trace.holds("Unable to get MD5 for file"));
  const auto expected = read(snap("walked.snap")), got = read(snap("later.snap"));
  ASSERT_EQ(names(got), names(expected));
  ASSERT_EQ(got.size(), 701u);
  for (size_t i = 1; i < got.size(); ++i) {
    if (got[i].name == "f1300") {
      EXPECT_EQ(got[i].content, 0u);
      continue;
    }
    const uint64_t own = md5_hash64_file(host("data/" + got[i].name).c_str());
    EXPECT_EQ(expected[i].content, own) << got[i].name;
    EXPECT_EQ(got[i].content, own) << got[i].name;
  }
}

// A walk that wants content digests hands each file to the digest threads as
// it finds it, in every directory and through the external sort; a pass over
// its records takes them. Its file is the one a walk without digests and the
// pass after it write, and a stop during the walk ends the build at once.
TEST_F(walk_test, digests_handed_out_by_the_walk_match_the_pass_after_it) {
  make_tree(3 << 20);
  size_t nonempty = 0;  // of the files n<i> below
  for (int d = 0; d < 4; ++d) {
    plat::make_dirs(host("data/sub/d" + std::to_string(d)));
    for (int i = 0; i < 30; ++i) {
      const size_t size = size_t(i * 2741 % 90000);
      put("data/sub/d" + std::to_string(d) + "/n" + std::to_string(i), std::string(size, char('a' + d + i % 7)));
      nonempty += size > 0;
    }
  }
  const struct {
    const char* config;
  } cases[] = {{nullptr}, {"DirSnapshotFileInMemery = 10\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "in memory");
    std::unique_ptr<cfg_file_c> cfg;
    if (c.config) {
      std::ofstream(_root + "/haengine.cfg") << c.config;
      cfg = std::make_unique<cfg_file_c>();
      ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    }
    dir_snapshot_c walked(1, 0, nullptr, 0), later(1, 0, nullptr, 0);
    walked.set_path(snap("walked.snap"));
    later.set_path(snap("later.snap"));
    ASSERT_TRUE(walked.build("C:/data", 2, 0, 3, false, nullptr, false, 13)) << walked.error_text();
    ASSERT_TRUE(later.build("C:/data", 1, 0, 3, false, nullptr, false, 13)) << later.error_text();
    ASSERT_TRUE(later.add_md5("C:/data", true, false)) << later.error_text();
    EXPECT_EQ(file_bytes(snap("walked.snap")), file_bytes(snap("later.snap")));
    size_t digested = 0;
    for (const auto& r : read(snap("walked.snap"))) {
      const std::string leaf = r.name.substr(r.name.find_last_of('/') + 1);
      digested += leaf.size() > 1 && leaf[0] == 'n' && leaf.find_first_not_of("0123456789", 1) == std::string::npos &&
                  r.content != 0;
    }
    EXPECT_EQ(digested, nonempty);
  }

  std::atomic<bool> stop{false};
  struct stopper_c : dir_snapshot_c {
    std::atomic<bool>* flag;
    stopper_c(std::atomic<bool>* f) : dir_snapshot_c(1, 0, f, 0), flag(f) {}
    void on_new_found_dir(const char* path, bool) override {
      if (std::string(path).find("/d2") != std::string::npos) flag->store(true);
    }
  } stopper(&stop);
  stopper.set_path(snap("stopped.snap"));
  EXPECT_FALSE(stopper.build("C:/data", 2, 0, 3, false, nullptr, false, 13));
  EXPECT_NE(stopper.error_text().find("Synchronisation process has been stopped"), std::string::npos);
}

TEST_F(walk_test, large_directory_moves_to_the_external_sort_with_the_same_order) {
  plat::make_dirs(host("data/sub"));
  const char* files[] = {"b", "A", "c", "Zed", "a1", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9x", "_u", "0", "M", "m2"};
  for (const char* f : files) put(std::string("data/") + f, f);
  ASSERT_EQ(::symlink(host("data/b").c_str(), host("data/zz_link").c_str()), 0);
  put("data/sub/x", "x");
  dir_snapshot_c mem(1, 0, nullptr, 0);
  mem.set_path(snap("mem.snap"));
  ASSERT_TRUE(mem.build("C:/data", 0, 0, 0, false, nullptr, false, 13));
  trace_notes();
  // The key counts in whichever group of the file holds it.
  const char* configs[] = {
      "DirSnapshotFileInMemery = 10\n",
      "Port = 25000\ngroup Sync\nDirSnapshotFileInMemery = 10\n",
      "group A\nOther = 1\ngroup B\ndirsnapshotfileinmemery = 10\n",
  };
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    std::ofstream(_root + "/haengine.cfg") << config;
    dir_snapshot_c ext(1, 0, nullptr, 0);
    ext.set_path(snap("ext.snap"));
    trace_capture_c trace;
    {
      cfg_file_c cfg;
      ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
      ASSERT_TRUE(ext.build("C:/data", 0, 0, 0, false, nullptr, false, 13));
    }
    const std::string text = trace.text();
    const std::string line = "directory snapshot for directory C:/data moved from memory sort";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
    EXPECT_EQ(file_bytes(snap("ext.snap")), file_bytes(snap("mem.snap")));
    const auto recs = read(snap("ext.snap"));
    ASSERT_EQ(recs.size(), 15u);
    // Names past ASCII sort by their UTF-16 fold, after "zz_link".
    EXPECT_EQ(recs[10].name, "zz_link");
    EXPECT_EQ(recs[10].link, "*(&/b");
    EXPECT_EQ(recs[11].name, "\xC3\x89t\xC3\xA9");
    // The temporary files are gone.
    EXPECT_FALSE(exists(snap("ext.snap") + ".tmp"));
    EXPECT_FALSE(exists(snap("ext.snap") + ".tmp_msort"));
  }
}

// A directory of more entries than one batch of look-ups: they and the
// filters' verdicts run on several threads, yet each record carries its own
// entry's facts, in sorted order, whether sorted in memory or outside it.
// Entries other than directories whose names end in 3 are filtered out.
TEST_F(walk_test, a_large_directory_looked_up_on_threads_keeps_each_entrys_facts) {
  plat::make_dirs(host("data/big"));
  put("data/h_src", "shared");
  constexpr int count = 2600;
  enum kind_t { dir, link, fifo, hard, marked, file };
  auto kind_of = [](int i) { return kind_t(i % 7 < 5 ? i % 7 : file); };
  auto name_of = [](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "e%04d", i);
    return std::string(n);
  };
  // Written from the last name down, so that the listing is not in order.
  for (int i = count - 1; i >= 0; --i) {
    const std::string rel = "data/big/" + name_of(i);
    switch (kind_of(i)) {
      case dir: plat::make_dirs(host(rel)); break;
      case link: ASSERT_EQ(::symlink(host("data/big/" + name_of(i + 1)).c_str(), host(rel).c_str()), 0); break;
      case fifo: ASSERT_EQ(::mkfifo(host(rel).c_str(), 0600), 0); break;
      case hard: ASSERT_EQ(::link(host("data/h_src").c_str(), host(rel).c_str()), 0); break;
      case marked:
      case file: {
        put(rel, std::string(size_t(i), 'x'));
        const struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, host(rel).c_str(), times, 0), 0);
        if (kind_of(i) == file) break;
        const int fd = ::open(host(rel).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(in_place_mark_n::set(fd));
        ::close(fd);
        break;
      }
    }
  }
  auto check = [&](const std::vector<probe_c::rec_s>& recs, bool replica) {
    // The root, h_src, big, its files, then its directories.
    std::vector<std::string> files, dirs;
    for (int i = 0; i < count; ++i) {
      if (kind_of(i) != dir && i % 10 == 3) continue;
      (kind_of(i) == dir ? dirs : files).push_back("big/" + name_of(i));
    }
    std::vector<std::string> expected = {"", "h_src", "big"};
    expected.insert(expected.end(), files.begin(), files.end());
    expected.insert(expected.end(), dirs.begin(), dirs.end());
    ASSERT_EQ(names(recs), expected);
    for (size_t k = 3; k < recs.size(); ++k) {
      const probe_c::rec_s& r = recs[k];
      SCOPED_TRACE(r.name);
      const int i = std::stoi(r.name.substr(5));
      switch (kind_of(i)) {
        case dir: EXPECT_TRUE(r.mode & file_mode_c::s_dir); break;
        case link:
          EXPECT_TRUE(r.mode & file_mode_c::s_link);
          EXPECT_TRUE(r.link.size() > 5 && r.link.substr(r.link.size() - 5) == name_of(i + 1)) << r.link;
          break;
        case fifo: EXPECT_TRUE(r.mode & snap_n::mode_special_file); break;
        case hard:
          EXPECT_TRUE(r.mode & file_mode_c::s_hlink);
          EXPECT_EQ(r.size, 6u);
          break;
        case marked:
        case file:
          EXPECT_EQ(r.size, uint64_t(i));
          EXPECT_EQ(r.mtime, replica && kind_of(i) == marked ? in_place_mark_n::walk_mtime : int64_t(1000000 + i));
          EXPECT_FALSE(r.mode & (file_mode_c::s_link | file_mode_c::s_hlink | snap_n::mode_special_file));
          break;
      }
    }
  };
  root_dir_c filters("C:/data", true);
  ASSERT_TRUE(filters._add_expression(root_dir_c::filter_c::file_regexpr, "*3"));
  filters.update_filter_state();
  for (const bool replica : {false, true}) {
    SCOPED_TRACE(replica ? "replica" : "master");
    dir_snapshot_c mem(1, replica ? 2 : 1, nullptr, 0);
    mem.set_path(snap("mem.snap"));
    mem.set_in_place_marks(replica);
    mem.set_root_dir(&filters);
    ASSERT_TRUE(mem.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << mem.error_text();
    check(read(snap("mem.snap")), replica);
    std::ofstream(_root + "/haengine.cfg") << "DirSnapshotFileInMemery = 100\n";
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    dir_snapshot_c ext(1, replica ? 2 : 1, nullptr, 0);
    ext.set_path(snap("ext.snap"));
    ext.set_in_place_marks(replica);
    ext.set_root_dir(&filters);
    ASSERT_TRUE(ext.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << ext.error_text();
    EXPECT_EQ(file_bytes(snap("ext.snap")), file_bytes(snap("mem.snap")));
  }
}

// Directories of a few dozen entries shared among the loader's threads give
// the records the walk's thread alone gives, each entry with its own facts;
// the sizes lie around the smallest shared batch and its chunks.
TEST_F(walk_test, small_directories_shared_on_threads_give_the_records_of_one_thread) {
  enum kind_t { file, marked, link, dir };
  for (const int n : {1, 31, 32, 33, 47, 100, 127}) {
    const std::string d = "data/d" + std::to_string(n) + "/";
    plat::make_dirs(host(d));
    for (int i = n - 1; i >= 0; --i) {
      const std::string rel = d + "e" + std::to_string(i);
      switch (kind_t(i % 4)) {
        case link: ASSERT_EQ(::symlink("e0", host(rel).c_str()), 0); break;
        case dir: plat::make_dirs(host(rel)); break;
        case file:
        case marked: {
          put(rel, std::string(size_t(i), 'x'));
          const struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, host(rel).c_str(), times, 0), 0);
          if (i % 4 == file) break;
          const int fd = ::open(host(rel).c_str(), O_WRONLY);
          ASSERT_GE(fd, 0);
          ASSERT_TRUE(in_place_mark_n::set(fd));
          ::close(fd);
          break;
        }
      }
    }
  }
  for (const bool shared : {false, true}) {
    dir_snapshot_c s(1, 2, nullptr, 0);
    s.set_path(snap(shared ? "shared.snap" : "alone.snap"));
    s.set_in_place_marks(true);
    s.set_share_small_dirs(shared);
    ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
  }
  EXPECT_EQ(file_bytes(snap("shared.snap")), file_bytes(snap("alone.snap")));
  size_t seen = 0;
  for (const auto& r : read(snap("shared.snap"))) {
    const size_t e = r.name.rfind("/e");
    if (e == std::string::npos) continue;
    SCOPED_TRACE(r.name);
    ++seen;
    const int i = std::stoi(r.name.substr(e + 2));
    switch (kind_t(i % 4)) {
      case link: EXPECT_TRUE(r.mode & file_mode_c::s_link); break;
      case dir: EXPECT_TRUE(r.mode & file_mode_c::s_dir); break;
      case file:
      case marked:
        EXPECT_EQ(r.size, uint64_t(i));
        EXPECT_EQ(r.mtime, i % 4 == marked ? in_place_mark_n::walk_mtime : int64_t(1000000 + i));
        break;
    }
  }
  EXPECT_EQ(seen, size_t(1 + 31 + 32 + 33 + 47 + 100 + 127));
}

// Every kind of entry, names in every case and beyond ASCII, and a directory
// whose names fill the listing's buffer several times: the records are the
// same whichever way the walk reads them (alone, shared, with an earlier
// walk's cache or writing one), each directory's names in their order.
TEST_F(walk_test, each_kind_of_entry_gives_the_same_records_however_the_walk_reads_it) {
  const uint32_t hidden = 0x2, archive = 0x20;
  const auto word = [this](const std::string& rel, uint32_t w) {
    ASSERT_EQ(::setxattr(host(rel).c_str(), "user.zk.attributes", &w, sizeof w, 0), 0) << rel;
  };
  plat::make_dirs(host("data/sub/deep"));
  plat::make_dirs(host("data/long"));
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"plain", [this](const std::string& r) { put(r, "plain"); }},
      {"Upper", [this](const std::string& r) { put(r, "upper"); }},
      {"upper", [this](const std::string& r) { put(r, "lower"); }},
      {"UPPER_2", [this](const std::string& r) { put(r, "two"); }},
      {"\xc3\xa4rger", [this](const std::string& r) { put(r, "non-ascii"); }},
      {"\xc3\x84rger", [this](const std::string& r) { put(r, "non-ascii upper"); }},
      {"_under", [this](const std::string& r) { put(r, "u"); }},
      {"a", [this](const std::string& r) { put(r, "a"); }},
      {"A_", [this](const std::string& r) { put(r, "a_"); }},
      {"samePrefix_b", [this](const std::string& r) { put(r, "b"); }},
      {"sameprefix_B", [this](const std::string& r) { put(r, "B"); }},
      {"samePrefix_a", [this](const std::string& r) { put(r, "a"); }},
      {"sameprefi", [this](const std::string& r) { put(r, "9"); }},
      {"samepref", [this](const std::string& r) { put(r, "8"); }},
      {"SAMEPREF", [this](const std::string& r) { put(r, "8 upper"); }},
      {"~tilde", [this](const std::string& r) { put(r, "t"); }},
      {"empty", [this](const std::string& r) { put(r, ""); }},
      {"worded", [&](const std::string& r) { put(r, "w"); word(r, archive | hidden); }},
      {"readonly", [this](const std::string& r) { put(r, "r"); ASSERT_EQ(::chmod(host(r).c_str(), 0444), 0); }},
      {"hard_a", [this](const std::string& r) { put(r, "linked"); }},
      {"hard_b", [this](const std::string& r) { ASSERT_EQ(::link(host("data/sub/hard_a").c_str(), host(r).c_str()), 0); }},
      {"fifo", [this](const std::string& r) { ASSERT_EQ(::mkfifo(host(r).c_str(), 0600), 0); }},
      {"to_file", [this](const std::string& r) { ASSERT_EQ(::symlink("plain", host(r).c_str()), 0); }},
      {"to_dir", [this](const std::string& r) { ASSERT_EQ(::symlink("deep", host(r).c_str()), 0); }},
      {"dangling", [this](const std::string& r) { ASSERT_EQ(::symlink("nowhere", host(r).c_str()), 0); }},
      {"Dir", [&](const std::string& r) { plat::make_dirs(host(r)); word(r, hidden); }},
  };
  for (const auto& k : kinds) k.make("data/sub/" + std::string(k.name));
  put("data/sub/deep/g", "g");
  // About 230 bytes a listed name: the listing's 64 KiB buffer fills three times.
  std::set<std::string> long_names;
  for (int i = 0; i < 700; ++i) {
    std::string n = std::string(i % 2 ? "L" : "l") + std::to_string(i) + std::string(200, 'n');
    long_names.insert(n);
    put("data/long/" + n, std::to_string(i));
  }
  const auto walk = [&](const std::string& name, bool shared, bool cached) {
    dir_snapshot_c s(1, 2, nullptr, 0);
    s.set_path(snap(name));
    s.set_in_place_marks(true);
    s.set_share_small_dirs(shared);
    if (cached) s.set_walk_cache(_root + "/walk.cache");
    EXPECT_TRUE(s.build("C:/data", 0, 0, 3, false, nullptr, false, 13)) << s.error_text();
    return file_bytes(snap(name));
  };
  const std::string alone = walk("alone.snap", false, false);
  EXPECT_EQ(walk("shared.snap", true, false), alone);
  EXPECT_EQ(walk("writes.snap", false, true), alone);
  EXPECT_EQ(walk("takes.snap", false, true), alone);
  EXPECT_EQ(walk("takes_shared.snap", true, true), alone);

  // Each directory's records in the order of their names, none left out.
  const auto recs = read(snap("alone.snap"));
  std::map<std::string, std::vector<std::string>> by_dir;
  std::string dir;
  for (const auto& r : recs) {
    if (r.mode & file_mode_c::s_dir) {
      dir = r.name;
      by_dir[dir];
      continue;
    }
    by_dir[dir].push_back(r.name.substr(r.name.rfind('/') + 1));
  }
  for (const auto& [d, list] : by_dir) {
    SCOPED_TRACE(d);
    for (size_t i = 1; i < list.size(); ++i)
      EXPECT_LT(snap_n::compare_names_total(list[i - 1], list[i]), 0) << list[i - 1] << " / " << list[i];
  }
  const auto& listed = by_dir["long"];
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), long_names);
  EXPECT_EQ(listed.size(), long_names.size());
  std::set<std::string> sub(by_dir["sub"].begin(), by_dir["sub"].end());
  for (const auto& k : kinds)
    if (std::string(k.name) != "Dir" && std::string(k.name) != "to_dir") EXPECT_EQ(sub.count(k.name), 1u) << k.name;
}

// A file's attribute word and in-place mark, whatever else its attributes
// hold: the list of their names settles both where it can, the reads by name
// the rest (a list longer than the walk reads whole, the mark).
TEST_F(walk_test, a_files_word_and_mark_whatever_else_its_attributes_hold) {
  constexpr uint32_t hidden = 0x2;
  const auto set = [this](const std::string& rel, const char* name, const void* v, size_t n) {
    ASSERT_EQ(::setxattr(host(rel).c_str(), name, v, n, 0), 0) << rel << " " << name;
  };
  const auto many = [&](const std::string& rel) {
    // Names of more bytes than a short list holds, before and after ours.
    for (int i = 0; i < 6; ++i) set(rel, ("user." + std::string(60, char('a' + i))).c_str(), "x", 1);
  };
  const auto word = [&](const std::string& rel) { set(rel, "user.zk.attributes", &hidden, sizeof hidden); };
  const auto mark = [&](const std::string& rel) {
    const int fd = ::open(host(rel).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_TRUE(in_place_mark_n::set(fd));
    ::close(fd);
  };
  const struct {
    const char* name;
    bool word, mark, many, other;
  } cases[] = {
      {"none", false, false, false, false},       {"word", true, false, false, false},
      {"mark", false, true, false, false},        {"word_mark", true, true, false, false},
      {"word_many", true, false, true, false},    {"mark_many", false, true, true, false},
      {"word_mark_many", true, true, true, false}, {"many", false, false, true, false},
      {"other", false, false, false, true},       {"word_other", true, false, false, true},
  };
  plat::make_dirs(host("data/d"));
  std::vector<std::string> named;
  for (const auto& c : cases) {
    const std::string rel = "data/d/" + std::string(c.name);
    put(rel, c.name);
    if (c.many) many(rel);
    if (c.other) set(rel, "user.other", "1234", 4);
    if (c.word) word(rel);
    if (c.mark) mark(rel);
    const struct timespec t[2] = {{2000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host(rel).c_str(), t, 0), 0);
    named.push_back("d/" + std::string(c.name));
  }
  // A word of the wrong size is none.
  put("data/d/short_word", "s");
  set("data/d/short_word", "user.zk.attributes", "\x02\x00", 2);
  named.push_back("d/short_word");
  const changed_subset_c only(named);
  for (const bool replica : {false, true})
    for (const bool by_name : {false, true}) {
      SCOPED_TRACE(std::string(replica ? "replica" : "master") + (by_name ? ", named" : ", whole"));
      dir_snapshot_c s(1, replica ? 2 : 1, nullptr, 0);
      s.set_path(snap());
      s.set_in_place_marks(replica);
      if (by_name) s.set_only(&only);
      ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
      std::map<std::string, probe_c::rec_s> got;
      for (const auto& r : read(snap())) got[r.name] = r;
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(got.count("d/" + std::string(c.name)), 1u);
        const probe_c::rec_s& r = got["d/" + std::string(c.name)];
        EXPECT_EQ((r.hostmode & hidden) != 0, c.word);
        EXPECT_EQ(r.mtime, replica && c.mark ? in_place_mark_n::walk_mtime : int64_t(2000000));
      }
      ASSERT_EQ(got.count("d/short_word"), 1u);
      EXPECT_EQ(got["d/short_word"].hostmode & hidden, 0u);
    }
}

TEST_F(walk_test, missing_root_and_stop) {
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  EXPECT_FALSE(s.build("C:/nothere", 0, 0, 0, false, nullptr, false, 13));
  EXPECT_EQ(s.error_text(), "Unable to build snapshot for C:/nothere doesn't exist");

  make_tree();
  std::atomic<bool> stop{false};
  struct stopper_c : dir_snapshot_c {
    std::atomic<bool>* flag;
    stopper_c(std::atomic<bool>* f) : dir_snapshot_c(1, 0, f, 0), flag(f) {}
    void on_new_found_dir(const char* path, bool first) override {
      if (!first) flag->store(true);
    }
  } stopper(&stop);
  stopper.set_path(snap());
  EXPECT_FALSE(stopper.build("C:/data", 0, 0, 3, false, nullptr, false, 13));
  EXPECT_NE(stopper.error_text().find("Synchronisation process has been stopped"), std::string::npos);
}

TEST_F(walk_test, directory_that_cannot_be_listed_is_marked_and_the_walk_goes_on) {
  plat::make_dirs(host("data/a"));
  plat::make_dirs(host("data/b"));
  put("data/a/in_a", "1");
  put("data/b/in_b", "2");
  plat::make_dirs(_root + "/elsewhere");
  std::ofstream(_root + "/elsewhere/secret") << "s";
  // Once the root is listed, "a" becomes a link: the walk must not go through it.
  struct swapper_c : dir_snapshot_c {
    std::string a, target;
    swapper_c() : dir_snapshot_c(1, 0, nullptr, 0) {}
    void on_dir_files_written(uint64_t, uint64_t) override {
      if (a.empty()) return;
      ::rename(a.c_str(), (a + ".old").c_str());
      ::symlink(target.c_str(), a.c_str());
      a.clear();
    }
  } s;
  s.a = host("data/a");
  s.target = _root + "/elsewhere";
  s.set_path(snap());
  ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13));
  EXPECT_NE(s.error_text().find("Unable to find content of directory C:/data/a"), std::string::npos);
  const auto recs = read(snap());
  ASSERT_EQ(names(recs), (std::vector<std::string>{"", "a", "b", "b/in_b"}));
  EXPECT_EQ(recs[1].flags & 0x40, 0x40);
}

}  // namespace

namespace {

TEST_F(walk_test, print_traces_every_record) {
  plat::make_dirs(host("data/sub"));
  put("data/a.txt", "hello");
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  ASSERT_TRUE(s.build("C:/data", 2, 0, 0, false, nullptr, false, 13));
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File dir_snapshot.cpp +debug")) << buf;
  trace_capture_c trace;
  ASSERT_TRUE(s.print(true, "C:/data", true, true));
  EXPECT_TRUE(trace.holds("FileSynch: Master snapshot for directory C:/data")) << trace.text();
  EXPECT_TRUE(trace.holds("Directory .  acl_md5 0 mod")) << trace.text();
  EXPECT_TRUE(trace.holds("File a.txt of size 5 fl_md5 ")) << trace.text();
  EXPECT_TRUE(trace.holds("Directory sub acl_md5 0")) << trace.text();
  dir_snapshot_c none(1, 0, nullptr, 0);
  none.set_path(snap("none.snap"));
  EXPECT_FALSE(none.print(true, "C:/data", false, false));
}

}  // namespace

namespace {

TEST_F(walk_test, filters_of_the_root_directory) {
  plat::make_dirs(host("data/sub"));
  put("data/a.tmp", "x");
  put("data/keep", "kept");
  put("data/sub/b.tmp", "y");
  root_dir_c filters("C:/data", true);
  ASSERT_TRUE(filters._add_expression(root_dir_c::filter_c::file_regexpr, "*.tmp"));
  filters.update_filter_state();
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  s.set_root_dir(&filters);
  ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13));
  EXPECT_EQ(names(read(snap())), (std::vector<std::string>{"", "keep", "sub"}));
  EXPECT_EQ(s.file_count(), 1u);
  EXPECT_EQ(s.byte_count(), 4u);
}

// A walk of what a changed-files record named: those entries, all beneath a
// named directory, and the directories on the way, nothing else.
TEST_F(walk_test, a_walk_of_named_entries_keeps_them_and_the_directories_on_their_way) {
  plat::make_dirs(host("data/sub/deep"));
  plat::make_dirs(host("data/named/y"));
  plat::make_dirs(host("data/other"));
  put("data/a.txt", "a");
  put("data/sub/f.txt", "f");
  put("data/sub/deep/g.txt", "g");
  put("data/sub/deep/h.txt", "h");
  put("data/named/y/z", "z");
  put("data/other/x", "x");
  // A name in another case is another name.
  put("data/Sub/f.txt", "F");
  put("data/A.txt", "A");
  const changed_subset_c only({"sub/deep/g.txt", "named", "gone.txt", "a.txt"});
  dir_snapshot_c s(1, 1, nullptr, 0);
  s.set_path(snap());
  s.set_only(&only);
  ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
  EXPECT_EQ(names(read(snap())), (std::vector<std::string>{"", "a.txt", "named", "named/y", "named/y/z", "sub",
                                                           "sub/deep", "sub/deep/g.txt"}));
  EXPECT_EQ(s.file_count(), 3u);
}


// The digests of a walk of named files, computed ahead on threads woken (or
// started) a lane's worth of files at a time: every named file gets its own
// digest whatever their count against that batch, the replica's way (during
// the walk) and the master's (a pass over the records after it).
TEST_F(walk_test, a_walk_of_named_files_digests_each_whatever_their_count) {
  const struct {
    size_t files;
    bool during_walk;
  } cases[] = {{1, true}, {7, true}, {8, true}, {9, true}, {40, true}, {1, false}, {9, false}, {40, false}};
  plat::make_dirs(host("data/d/deep"));
  std::vector<std::string> all;
  for (size_t i = 0; i < 40; ++i) {
    // Each in a directory of its own every other file, as a restart's names are.
    const std::string rel = (i % 2 ? "d/deep/f" : "d/f") + std::to_string(i);
    put("data/" + rel, std::string(100 + 900 * i, char('a' + i % 26)));
    all.push_back(rel);
  }
  put("data/d/unnamed", "never digested");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + (c.during_walk ? " during the walk" : " after it"));
    const std::vector<std::string> named(all.begin(), all.begin() + long(c.files));
    const changed_subset_c only(named);
    dir_snapshot_c s(1, c.during_walk ? 2 : 1, nullptr, 0);
    s.set_path(snap());
    s.set_only(&only);
    s.set_in_place_marks(c.during_walk);
    ASSERT_TRUE(s.build("C:/data", c.during_walk ? 2 : 1, 0, 0, false, nullptr, false, 13)) << s.error_text();
    if (!c.during_walk) ASSERT_TRUE(s.add_md5("C:/data", true, false)) << s.error_text();
    size_t digested = 0;
    for (const auto& r : read(snap())) {
      if (r.mode & file_mode_c::s_dir) continue;
      bool ok = false;
      EXPECT_EQ(r.content, md5_hash64_file(host("data/" + r.name).c_str(), &ok)) << r.name;
      EXPECT_TRUE(ok) << r.name;
      ++digested;
    }
    EXPECT_EQ(digested, c.files);
  }
}

// A walk of named entries neither reads nor replaces the whole walk's cache
// (reaching its directories' sections means reading through all before
// them): the earlier file stays as it was for the next whole walk, and the
// named walk's records are those of a walk without it.
TEST_F(walk_test, a_walk_of_named_entries_leaves_the_walk_cache_to_whole_walks) {
  plat::make_dirs(host("data/a/b"));
  put("data/a/b/named", "n");
  put("data/a/other", "o");
  put("data/top", "t");
  const std::string cache = _root + "/walk.cache";
  const auto walk = [&](const changed_subset_c* only, bool cached, const std::string& name) {
    dir_snapshot_c s(1, 2, nullptr, 0);
    s.set_path(snap(name));
    s.set_in_place_marks(true);
    s.set_only(only);
    if (cached) s.set_walk_cache(cache);
    EXPECT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
    return file_bytes(snap(name));
  };
  const changed_subset_c only({"a/b/named", "top"});
  // No cache yet: the named walk makes none.
  const std::string plain = walk(&only, false, "plain.snap");
  EXPECT_EQ(walk(&only, true, "first.snap"), plain);
  EXPECT_FALSE(exists(cache));
  // A whole walk's cache stays byte for byte through a named walk.
  walk(nullptr, true, "whole.snap");
  ASSERT_TRUE(exists(cache));
  const std::string kept = file_bytes(cache);
  put("data/a/b/named", "changed");
  const std::string after = walk(&only, false, "after_plain.snap");
  EXPECT_EQ(walk(&only, true, "after.snap"), after);
  EXPECT_EQ(file_bytes(cache), kept);
}

}  // namespace

namespace {

TEST_F(walk_test, exchange_logs_get_no_digest_and_their_properties_are_saved) {
  plat::make_dirs(host("data/logs"));
  put("data/logs/E00.log", "log data");
  put("data/logs/E01tmp.log", "tmp log");
  put("data/logs/other.txt", "text");
  const std::string spool = _root + "/spool";
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  s.set_exchange_prop_dir(spool);
  ASSERT_TRUE(s.build("C:/data", 2, 0, 0, true, "C:/data", false, 1)) << s.error_text();
  const auto recs = read(snap());
  ASSERT_EQ(names(recs), (std::vector<std::string>{"", "logs", "logs/E00.log", "logs/E01tmp.log", "logs/other.txt"}));
  EXPECT_EQ(recs[2].content, 0u);
  EXPECT_EQ(recs[3].content, 0u);
  EXPECT_NE(recs[4].content, 0u);
  file_prop_data_s props;
  ASSERT_TRUE(exchange_n::read_prop_from_file(spool.c_str(), "E00.log", props));
  EXPECT_EQ(props.size, 8u);
  EXPECT_TRUE(exchange_n::read_prop_from_file(spool.c_str(), "E01tmp.log", props));
  EXPECT_FALSE(exchange_n::read_prop_from_file(spool.c_str(), "other.txt", props));

  // Without the Exchange flag nothing is saved; other scenarios digest logs.
  dir_snapshot_c plain(1, 0, nullptr, 0);
  plain.set_path(snap("plain.snap"));
  plain.set_exchange_prop_dir(_root + "/spool2");
  ASSERT_TRUE(plain.build("C:/data", 2, 0, 0, false, "C:/data", false, 1));
  EXPECT_FALSE(exchange_n::read_prop_from_file((_root + "/spool2").c_str(), "E00.log", props));
  ASSERT_TRUE(plain.build("C:/data", 2, 0, 0, false, "C:/data", false, 13));
  EXPECT_NE(read(snap("plain.snap"))[2].content, 0u);
}

TEST_F(walk_test, volume_root_and_paths_never_replicated) {
  const std::string guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n" << guid << " = vol\n";
  plat::make_dirs(_root + "/vol/$Extend/$RmMetadata/inner");
  plat::make_dirs(_root + "/vol/$Extend/keep");
  std::ofstream(_root + "/vol/$Extend/$RmMetadata/inner/f") << "f";
  const std::string root = "\\\\?\\" + guid + "\\";
  root_dir_c auto_root(root.c_str(), true);
  auto_root.set_auto_created(true);
  struct {
    bool auto_created;
    std::vector<std::string> names;
  } cases[] = {
      {true, {"", "$Extend", "$Extend/keep"}},
      {false, {"", "$Extend", "$Extend/$RmMetadata", "$Extend/$RmMetadata/inner", "$Extend/$RmMetadata/inner/f",
               "$Extend/keep"}},
  };
  for (const auto& c : cases) {
    dir_snapshot_c s(1, 0, nullptr, 0);
    s.set_path(snap());
    auto_root.set_auto_created(c.auto_created);
    s.set_root_dir(&auto_root);
    ASSERT_TRUE(s.build(root.c_str(), 0, 0, 0, false, nullptr, false, 4)) << s.error_text();
    const auto recs = read(snap());
    EXPECT_EQ(names(recs), c.names);
    // The bare volume root is a directory taken as such.
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].mode, 0xB7801u);
    EXPECT_EQ(recs[0].mtime, 0);
  }
}

// What the system owns on the walked volume: an automatically created root
// never lists the system's folders, and the exclusions a scenario adds to its
// root leave out the page file as well.
TEST_F(walk_test, the_systems_own_paths_are_never_listed) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
  plat::make_dirs(host("System Volume Information/tracking"));
  plat::make_dirs(host("keep"));
  put("pagefile.sys", "paged");
  put("keep/System Volume Information", "a file of that name elsewhere");
  ASSERT_TRUE(file_system_info_n::init_drives(true));
  struct {
    bool auto_created;
    bool scenario_exclusions;
    std::vector<std::string> names;
  } cases[] = {
      {true, false, {"", "pagefile.sys", "keep", "keep/System Volume Information"}},
      {false, true, {"", "keep", "keep/System Volume Information"}},
      {false, false, {"", "pagefile.sys", "System Volume Information", "System Volume Information/tracking", "keep",
                      "keep/System Volume Information"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    root_dir_c root("C:/", true);
    root.set_auto_created(c.auto_created);
    if (c.scenario_exclusions) root._add_temp_exclude_filt(nullptr);
    dir_snapshot_c s(1, 0, nullptr, 0);
    s.set_path(snap());
    s.set_root_dir(&root);
    ASSERT_TRUE(s.build("C:/", 0, 0, 0, false, nullptr, false, 4)) << s.error_text();
    std::vector<std::string> listed = names(read(snap()));
    std::vector<std::string> expected = c.names;
    std::sort(listed.begin() + 1, listed.end());
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(listed, expected);
  }
  file_system_info_n::release_drives();
}

// A file left marked by in-place writes (a stream's data as well) has a time
// no master file has in a replica's walk, and its own time in any other.
TEST_F(walk_test, a_file_marked_as_written_in_place_gets_a_time_no_master_file_has) {
  plat::make_dirs(host("data"));
  put("data/mixed.bin", "half old, half new");
  put("data/plain.bin", "whole");
  std::string stream;
  ASSERT_TRUE(plat::named_stream_path(host("data/plain.bin"), "s1", true, &stream));
  std::ofstream(stream) << "stream";
  for (const std::string& path : {host("data/mixed.bin"), stream}) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(in_place_mark_n::set(fd));
    ::close(fd);
  }
  struct stat st{};
  ASSERT_EQ(::stat(host("data/mixed.bin").c_str(), &st), 0);
  for (const bool replica : {true, false}) {
    SCOPED_TRACE(replica ? "replica" : "master");
    dir_snapshot_c s(1, replica ? 2 : 1, nullptr, 0);
    s.set_path(snap());
    s.set_in_place_marks(replica);
    ASSERT_TRUE(s.build("C:/data", 0, 0, 3, false, nullptr, false, 13)) << s.error_text();
    std::map<std::string, int64_t> times;
    for (const auto& r : read(snap())) times[r.name] = r.mtime;
    const int64_t marked = replica ? in_place_mark_n::walk_mtime : int64_t(st.st_mtime);
    EXPECT_EQ(times["mixed.bin"], marked);
    EXPECT_EQ(times["plain.bin:s1:$DATA"] == in_place_mark_n::walk_mtime, replica);
    EXPECT_NE(times["plain.bin"], in_place_mark_n::walk_mtime);
  }
}

// A long operation that stops once it has been told of some bytes.
class stop_after_c : public long_proc_c {
 public:
  bool is_stopped() override { return stop_at && get_progress() >= stop_at; }
  void start_item(const char* name) override { items.push_back(name); }
  uint64_t stop_at = 0;
  std::vector<std::string> items;
};

TEST_F(walk_test, digests_run_in_the_long_operation) {
  plat::make_dirs(host("data"));
  put("data/a", "12345");
  put("data/b", std::string(3 * 1048576, 'b'));
  stop_after_c op;
  dir_snapshot_c s(1, 0, nullptr, 0);
  s.set_path(snap());
  s.set_progress(&op);
  ASSERT_TRUE(s.build("C:/data", 2, 0, 0, false, nullptr, false, 13));
  EXPECT_EQ(op.get_progress(), 5u + 3 * 1048576);
  EXPECT_EQ(op.items.size(), 2u);
  // The digest pass reports the same.
  stop_after_c pass;
  s.set_progress(&pass);
  ASSERT_TRUE(s.add_md5("C:/data", true, false));
  EXPECT_EQ(pass.get_progress(), 5u + 3 * 1048576);

  // A stop inside a large file's digest ends the pass.
  stop_after_c stopping;
  stopping.stop_at = 6;
  s.set_progress(&stopping);
  EXPECT_FALSE(s.add_md5("C:/data", true, false));
  EXPECT_NE(s.error_text().find("Synchronisation process has been stopped"), std::string::npos);
}

}  // namespace
