#include "utl/file_prop_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_root_fixture.h"
#include "platform/volumes.h"
#include "trace_capture_scope.h"
#include "utl/file.h"
#include "utl/fs_serial_data.h"

namespace {

class file_prop_access_test : public host_root_fixture {};

// Serialises the fields a peer needs to recreate an entry.
void send(base_serial_data_c& out, const file_prop_data_s& p) {
  out.append_uint(p.mode.mode());
  out.append_uint(p.mode.hostmode());
  out.append_int64(p.mtime);
  out.append_uint64(p.size);
  out.append_int(p.uid);
  out.append_int(p.gid);
}

void receive(base_serial_data_c& in, file_prop_data_s& p) {
  in.extract_uint();
  p.mode.set_hostmode(in.extract_uint());
  p.mtime = in.extract_int64();
  p.size = in.extract_uint64();
  p.uid = in.extract_int();
  p.gid = in.extract_int();
}

TEST_F(file_prop_access_test, record_read_sent_and_applied_round_trips) {
  put("src.txt", "0123456789");
  put("dst.txt", "x");
  file_prop_access_c access;
  ASSERT_TRUE(access.set_mtime_to_disk("C:/src.txt", 1500000000, nullptr));
  file_mode_c mode;
  mode.set_hostmode(zk_attr_hidden | zk_attr_archive | zk_attr_readonly);
  ASSERT_TRUE(access.set_mode_to_disk("C:/src.txt", mode, true, nullptr));

  file_prop_data_s sent;
  ASSERT_TRUE(access.load_file_properties_from_disk("C:/src.txt", &sent, nullptr));
  EXPECT_EQ(sent.size, 10u);
  EXPECT_EQ(sent.mtime, 1500000000);
  EXPECT_TRUE(sent.mode.is_readonly());
  {
    file_serial_data_c out(0);
    ASSERT_TRUE(out.set_file_obj("C:/record.bin", "w"));
    send(out, sent);
    ASSERT_FALSE(out.is_bad());
  }
  file_prop_data_s got;
  {
    file_serial_data_c in(0);
    ASSERT_TRUE(in.set_file_obj("C:/record.bin", "r"));
    receive(in, got);
    ASSERT_FALSE(in.is_bad());
  }
  // The size is the receiver's to apply; times and attributes the accessor's.
  ASSERT_TRUE(basic_file_c::truncate("C:/dst.txt", got.size, nullptr));
  file_prop_access_c target;
  ASSERT_TRUE(target.set_file_properties_to_disk("C:/dst.txt", got, true));

  file_prop_access_c check;
  file_prop_data_s applied;
  ASSERT_TRUE(check.load_file_properties_from_disk("C:/dst.txt", &applied, nullptr));
  EXPECT_EQ(applied.mtime, sent.mtime);
  EXPECT_EQ(applied.mode.hostmode(), sent.mode.hostmode());
  EXPECT_EQ(applied.mode.mode(), sent.mode.mode());
  EXPECT_EQ(applied.size, sent.size);
  EXPECT_STREQ(check.properties().name.c_str(), "C:/dst.txt");
}

TEST_F(file_prop_access_test, read_only_file_gets_its_time_and_stays_read_only) {
  put("ro.txt", "abc");
  file_prop_access_c access;
  file_mode_c ro;
  ro.set_hostmode(zk_attr_readonly | zk_attr_archive);
  ASSERT_TRUE(access.set_mode_to_disk("C:/ro.txt", ro, true, nullptr));
  file_prop_data_s record;
  ASSERT_TRUE(access.load_file_properties_from_disk("C:/ro.txt", &record, nullptr));
  record.mtime = 1234567890;
  file_prop_access_c setter;
  ASSERT_TRUE(setter.set_file_properties_to_disk("C:/ro.txt", record, true));
  struct stat st{};
  ASSERT_EQ(::stat(host("ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_FALSE(st.st_mode & S_IWUSR);
  EXPECT_EQ(zk_get_file_attributes("C:/ro.txt", nullptr), record.mode.hostmode());
}

TEST_F(file_prop_access_test, open_file_gets_time_and_attributes_through_its_handle) {
  put("h.txt", "handle");
  FILE_c file;
  ASSERT_TRUE(file.open("C:/h.txt", "r+"));
  file_prop_data_s record;
  record.mtime = 1300000000;
  record.mode.set_hostmode(zk_attr_hidden | zk_attr_archive);
  file_prop_access_c access;
  ASSERT_TRUE(access.set_file_properties_to_disk(&file, record, false));
  file.close();
  struct stat st{};
  ASSERT_EQ(::stat(host("h.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(zk_get_file_attributes("C:/h.txt", nullptr), zk_attr_hidden | zk_attr_archive);
  FILE_c closed;
  EXPECT_FALSE(access.set_file_properties_to_disk(&closed, record, false));
}

TEST_F(file_prop_access_test, directory_time_is_left_alone) {
  plat::make_dirs(host("d"));
  struct stat before{};
  ASSERT_EQ(::stat(host("d").c_str(), &before), 0);
  file_prop_access_c access;
  EXPECT_TRUE(access.set_mtime_to_disk("C:/d", 1000, nullptr));
  struct stat after{};
  ASSERT_EQ(::stat(host("d").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(file_prop_access_test, sparse_attribute_is_never_removed) {
  put("sp.bin", "data");
  file_prop_access_c access;
  file_mode_c sparse;
  sparse.set_hostmode(zk_attr_sparse_file | zk_attr_archive);
  ASSERT_TRUE(access.set_mode_to_disk("C:/sp.bin", sparse, true, nullptr));
  EXPECT_TRUE(zk_get_file_attributes("C:/sp.bin", nullptr) & zk_attr_sparse_file);
  file_mode_c plain;
  plain.set_hostmode(zk_attr_archive);
  trace_capture_c trace;
  EXPECT_TRUE(access.set_mode_to_disk("C:/sp.bin", plain, true, nullptr));
  EXPECT_TRUE(trace.holds("Sparse attribute can NOT be removed for C:/sp.bin"));
  EXPECT_TRUE(zk_get_file_attributes("C:/sp.bin", nullptr) & zk_attr_sparse_file);
}

TEST_F(file_prop_access_test, compression_the_host_cannot_do_is_dropped) {
  put("z.bin", "data");
  file_prop_access_c access;
  file_mode_c compressed;
  compressed.set_hostmode(zk_attr_compressed | zk_attr_archive);
  EXPECT_TRUE(access.set_mode_to_disk("C:/z.bin", compressed, true, nullptr));
  EXPECT_FALSE(zk_get_file_attributes("C:/z.bin", nullptr) & zk_attr_compressed);
  EXPECT_TRUE(zk_get_file_attributes("C:/z.bin", nullptr) & zk_attr_archive);
}

TEST_F(file_prop_access_test, raw_volume_loads_with_its_size) {
  plat::make_dirs(_root + "/rawvol");
  std::ofstream(_root + "/rawvol/C.img", std::ios::binary) << std::string(8192, '\0');
  file_prop_access_c access;
  file_prop_data_s props;
  ASSERT_TRUE(access.load_file_properties_from_disk("C:/$$zk-volume", &props, nullptr));
  EXPECT_TRUE(props.mode.mode() & file_mode_c::s_volume);
  EXPECT_EQ(props.size, 8192u);
  EXPECT_EQ(props.compressed_size, 8192u);
  EXPECT_EQ(props.link_count, 0u);
}

TEST_F(file_prop_access_test, links_load_with_kind_and_target) {
  put("t.txt", "t");
  plat::make_dirs(host("tdir"));
  plat::make_dirs(host("in"));
  ASSERT_EQ(::symlink("../t.txt", host("in/rel").c_str()), 0);
  ASSERT_EQ(::symlink(host("tdir").c_str(), host("abs").c_str()), 0);
  struct case_s {
    const char* path;
    const char* target;
    bool file_link;
  };
  const case_s cases[] = {
      {"C:/in/rel", "../t.txt", true},
      {"C:/abs", "C:/tdir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    file_prop_access_c access;
    file_prop_data_s props;
    ASSERT_TRUE(access.load_file_properties_from_disk(c.path, &props, nullptr));
    EXPECT_EQ(props.reparse_kind, uint32_t(file_prop_data_s::reparse_symlink));
    EXPECT_TRUE(props.mode.is_link());
    EXPECT_STREQ(access.properties().link_target.c_str(), c.target);
    EXPECT_EQ(access.properties().file_link, c.file_link);
    EXPECT_TRUE(path_n::is_link(c.path));
  }
  EXPECT_FALSE(path_n::is_link("C:/t.txt"));
}

TEST_F(file_prop_access_test, link_in_path_is_found_at_any_depth) {
  plat::make_dirs(host("real/x"));
  plat::make_dirs(host("plain/x"));
  ASSERT_EQ(::symlink(host("real").c_str(), host("j").c_str()), 0);
  EXPECT_TRUE(path_n::has_link_in_path("C:/j/x"));
  EXPECT_TRUE(path_n::has_link_in_path("C:/j"));
  EXPECT_FALSE(path_n::has_link_in_path("C:/plain/x"));
  EXPECT_FALSE(path_n::has_link_in_path("C:/real/x"));
}

TEST_F(file_prop_access_test, existence_and_size) {
  put("f.txt", "12345");
  plat::make_dirs(host("dir"));
  ASSERT_EQ(::symlink("nowhere", host("dangling").c_str()), 0);
  struct case_s {
    const char* path;
    bool exists;
  };
  const case_s cases[] = {
      {"C:/f.txt", true}, {"C:/dir", true}, {"C:/dangling", true}, {"C:/none", false}, {"C:/dir/none/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_manipulation_n::if_exists(c.path), c.exists) << c.path;
  uint64_t size = 0;
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/f.txt", &size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(file_manipulation_n::if_exists("C:/none", &size));
  int token = 0;
  EXPECT_FALSE(file_manipulation_n::if_exists("C:/f.txt", nullptr, &token));
}

TEST_F(file_prop_access_test, open_file_loads_like_its_path) {
  put("o.txt", "hello");
  FILE_c file;
  ASSERT_TRUE(file.open("C:/o.txt", "r"));
  file_prop_access_c by_file;
  file_prop_data_s a;
  ASSERT_TRUE(by_file.load_file_properties_from_disk(&file, &a));
  file_prop_access_c by_path;
  file_prop_data_s b;
  ASSERT_TRUE(by_path.load_file_properties_from_disk("C:/o.txt", &b, nullptr));
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.file_id, b.file_id);
  EXPECT_EQ(a.mode.hostmode(), b.mode.hostmode());
  file_prop_access_c none;
  EXPECT_FALSE(none.load_file_properties_from_disk("C:/missing", &a, nullptr));
  EXPECT_FALSE(a.loaded);
  EXPECT_STREQ(none.properties().name.c_str(), "");
}

TEST_F(file_prop_access_test, write_attribute_added_and_removed) {
  put("w.txt", "w");
  file_prop_access_c access;
  EXPECT_FALSE(access.add_write_attrib("C:/w.txt", nullptr));  // already writable
  EXPECT_TRUE(access.remove_write_attrib("C:/w.txt", nullptr));
  EXPECT_TRUE(zk_get_file_attributes("C:/w.txt", nullptr) & zk_attr_readonly);
  EXPECT_FALSE(access.remove_write_attrib("C:/w.txt", nullptr));
  EXPECT_TRUE(access.add_write_attrib("C:/w.txt", nullptr));
  EXPECT_FALSE(zk_get_file_attributes("C:/w.txt", nullptr) & zk_attr_readonly);
  EXPECT_FALSE(access.add_write_attrib("C:/missing", nullptr));
}

TEST_F(file_prop_access_test, owner_numbers_are_kept_in_the_record_only) {
  put("own.txt", "o");
  file_prop_access_c access;
  EXPECT_TRUE(access.set_owner_to_disk("C:/own.txt", -1, -1, nullptr));
  EXPECT_TRUE(access.set_owner_to_disk("C:/own.txt", 12345, 678, nullptr));
  EXPECT_EQ(access.properties().uid, 12345);
  EXPECT_EQ(access.properties().gid, 678);
  struct stat st{};
  ASSERT_EQ(::stat(host("own.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
