#include "utl/file_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using m = file_mode_c;

TEST(file_mode_test, new_mode_is_a_writable_file) {
  file_mode_c mode;
  EXPECT_EQ(mode.mode(), 0x3802u);
  EXPECT_EQ(mode.hostmode(), 0x80u);
  EXPECT_FALSE(mode.is_readonly());
}

TEST(file_mode_test, host_to_portable_table) {
  struct host_case {
    uint32_t attributes;
    uint32_t mode;
  };
  const host_case cases[] = {
      {zk_attr_normal, m::s_file | m::s_uwrite | 0xB6800},
      // NORMAL hides every other attribute but read-only and the kind.
      {zk_attr_normal | zk_attr_hidden | zk_attr_readonly, m::s_file | 0xB6800},
      {zk_attr_directory | zk_attr_hidden | zk_attr_system, m::s_dir | m::s_uwrite | m::s_hidden | m::s_system | 0xB6800},
      {zk_attr_archive | zk_attr_compressed | zk_attr_encrypted | zk_attr_offline,
       m::s_file | m::s_uwrite | m::s_archive | m::s_compressed | m::s_encrypted | m::s_offline | 0xB6800},
      {zk_attr_reparse_point | zk_attr_sparse_file | zk_attr_device | zk_attr_readonly,
       m::s_file | m::s_reparse | m::s_sparse | m::s_volume | 0xB6800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    file_mode_c mode;
    EXPECT_TRUE(mode.set_hostmode(c.attributes));
    EXPECT_EQ(mode.mode(), c.mode);
    EXPECT_EQ(mode.hostmode(), c.attributes);
  }
}

TEST(file_mode_test, portable_to_host_table) {
  struct zk_case {
    uint32_t mode;
    uint32_t host;
  };
  const zk_case cases[] = {
      {m::s_file | m::s_uwrite, zk_attr_normal},
      {m::s_dir | m::s_uwrite, zk_attr_directory | zk_attr_normal},
      {m::s_file, zk_attr_readonly},
      {m::s_dir | m::s_hidden | m::s_uwrite, zk_attr_directory | zk_attr_hidden},
      {m::s_file | m::s_uwrite | m::s_archive | m::s_sparse | m::s_volume | m::s_reparse | m::s_hlink,
       zk_attr_archive | zk_attr_sparse_file | zk_attr_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    file_mode_c mode;
    mode.set_zkmode(c.mode);
    EXPECT_EQ(mode.mode(), c.mode);
    EXPECT_EQ(mode.hostmode(), c.host);
  }
  file_mode_c mode;
  mode.toggle_readonly();
  EXPECT_TRUE(mode.is_readonly());
  EXPECT_EQ(mode.hostmode(), zk_attr_readonly);
  mode.toggle_readonly();
  EXPECT_EQ(mode.hostmode(), zk_attr_normal);
}

TEST(file_mode_test, compare_table) {
  const uint32_t file = m::s_file | m::s_uread | m::s_uwrite;
  const uint32_t dir = m::s_dir | m::s_uread;
  struct cmp_case {
    const char* name;
    uint32_t a, b, flags;
    bool full;
    bool differs;
  };
  const cmp_case cases[] = {
      {"attributes ignored when not full", file | m::s_hidden | m::s_archive, file, 0, false, false},
      {"read-only counts when not full", file, file & ~uint32_t(m::s_uwrite), 0, false, true},
      {"hidden counts when full", file | m::s_hidden, file, 0, true, true},
      {"compressed alone is no difference", file | m::s_compressed, file, 0, true, false},
      {"sparse alone is no difference", file, file | m::s_sparse, 0, true, false},
      {"archive alone is no difference", file | m::s_archive, file, 0, true, false},
      {"compressed counts with flag 1", file | m::s_compressed, file, m::cmp_compressed, true, true},
      {"sparse counts with flag 2", file | m::s_sparse, file, m::cmp_sparse, true, true},
      {"archive counts with flag 8", file | m::s_archive, file, m::cmp_archive, true, true},
      {"hard-link bit never counts", file | m::s_hlink, file | m::s_hlink, 0, true, false},
      {"hard-link bit of b cleared", file, file | m::s_hlink, 0, true, false},
      {"dir against file", dir, file, 0xF, false, true},
      {"dir against file full", dir, file, 0xF, true, true},
      {"dir taken writable with flag 4", dir, dir | m::s_uwrite, m::cmp_dir_writable, true, false},
      {"dir not writable without flag 4", dir, dir | m::s_uwrite, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_mode_c a, b;
    a.set_zkmode(c.a);
    b.set_zkmode(c.b);
    EXPECT_EQ(file_mode_c::compare(a, b, c.flags, c.full), c.differs);
  }
}

TEST(file_mode_test, short_text) {
  struct text_case {
    uint32_t mode;
    const char* text;
  };
  const text_case cases[] = {
      {m::s_file | m::s_uwrite, "W"},
      {m::s_file, "R"},
      {m::s_file | m::s_uwrite | m::s_archive | m::s_hidden | m::s_system, "AHSW"},
      {m::s_file | m::s_compressed | m::s_encrypted | m::s_offline | m::s_sparse | m::s_volume, "CEOZ V R"},
  };
  for (const auto& c : cases) {
    utl_stream_c out;
    out << "x";
    file_mode_c::get_as_string(out, c.mode);
    EXPECT_EQ(std::string(out.c_str()), std::string("x") + c.text);
  }
}

TEST(file_mode_test, record_copy_reset_and_owners) {
  file_prop_data_s a;
  EXPECT_EQ(a.uid, -1);
  EXPECT_EQ(a.gid, -1);
  EXPECT_EQ(a.mode.mode(), 0x3802u);
  a.mode.set_hostmode(zk_attr_hidden);
  a.link_target << "C:/target";
  a.name << "C:/a";
  a.mtime = 1700000000;
  a.size = 10;
  a.compressed_size = 4;
  a.file_id = 0x100000002ull;
  a.volume_serial = 0xABCD;
  a.user_word = 7;
  a.uid = 3;
  a.gid = 4;
  a.loaded = true;
  a.link_count = 2;
  a.file_link = true;
  a.reparse_kind = file_prop_data_s::reparse_symlink;

  file_prop_data_s b;
  b.name << "C:/b";
  b.copy(a);
  EXPECT_STREQ(b.name.c_str(), "C:/b");
  EXPECT_FALSE(b.file_link);
  EXPECT_STREQ(b.link_target.c_str(), "C:/target");
  EXPECT_EQ(b.mode.hostmode(), zk_attr_hidden);
  EXPECT_EQ(b.mtime, 1700000000);
  EXPECT_EQ(b.size, 10u);
  EXPECT_EQ(b.compressed_size, 4u);
  EXPECT_EQ(b.file_id, 0x100000002ull);
  EXPECT_EQ(b.volume_serial, 0xABCDu);
  EXPECT_EQ(b.user_word, 7u);
  EXPECT_EQ(b.link_count, 2u);
  EXPECT_TRUE(b.loaded);
  EXPECT_EQ(b.reparse_kind, 1u);

  b.copy_filename(a);
  EXPECT_STREQ(b.name.c_str(), "C:/a");

  b.reset();
  EXPECT_STREQ(b.name.c_str(), "C:/a");
  EXPECT_STREQ(b.link_target.c_str(), "");
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.uid, -1);
  EXPECT_FALSE(b.loaded);
  EXPECT_EQ(b.mode.mode(), 0x3802u);

  struct owner_case {
    int32_t uid1, gid1, uid2, gid2;
    bool differs;
  };
  const owner_case owners[] = {
      {1, 2, 1, 2, false}, {1, 2, 1, 3, true}, {1, 2, 5, 2, true},
      {-1, 2, 5, 3, false}, {1, 2, 5, -1, false},
  };
  for (const auto& o : owners) {
    file_prop_data_s x, y;
    x.uid = o.uid1;
    x.gid = o.gid1;
    y.uid = o.uid2;
    y.gid = o.gid2;
    EXPECT_EQ(x.owner_differs(y), o.differs);
  }
}

}  // namespace

TEST(file_mode_test, posix_modes_both_ways) {
  using m = file_mode_c;
  struct case_s {
    uint32_t st_mode;
    uint32_t portable;
  };
  const case_s cases[] = {
      {0100644, m::s_file | m::s_uread | m::s_uwrite | m::s_gread | m::s_oread},
      {0040750, m::s_dir | m::s_uread | m::s_uwrite | m::s_uexec | m::s_gread | m::s_gexec},
      {0120777, m::s_link | m::s_uread | m::s_uwrite | m::s_uexec | m::s_gread | m::s_gwrite | m::s_gexec |
                    m::s_oread | m::s_owrite | m::s_oexec},
      {0107001, m::s_file | m::s_suid | m::s_sgid | m::s_sticky | m::s_oexec},
      {0100000, m::s_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st_mode);
    EXPECT_EQ(m::of_posix(c.st_mode), c.portable);
    EXPECT_EQ(m::posix_permissions(c.portable | m::s_exact_permissions), c.st_mode & 07777);
  }
  // A read-only POSIX file is a read-only portable one.
  file_mode_c ro;
  ro.set_zkmode(m::of_posix(0100444));
  EXPECT_TRUE(ro.is_readonly());
}

// The permission bits of a walk's entry replace those an attribute word gives
// it; the attribute bits and the host word stay.
TEST(file_mode_test, exact_permissions_replace_the_attribute_words) {
  using m = file_mode_c;
  struct case_s {
    uint32_t attributes;
    uint32_t st_mode;
    uint32_t kept;  // bits of the attribute word's mode that stay
  };
  const case_s cases[] = {
      {zk_attr_normal, 0100600, m::s_file},
      {zk_attr_directory, 0042750, m::s_dir},
      {zk_attr_readonly | zk_attr_hidden | zk_attr_archive, 0100444, m::s_file | m::s_hidden | m::s_archive},
      {zk_attr_directory | zk_attr_system, 0041733, m::s_dir | m::s_system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st_mode);
    file_mode_c mode;
    mode.set_hostmode(c.attributes);
    EXPECT_FALSE(mode.has_exact_permissions());
    mode.take_exact_permissions(c.st_mode);
    EXPECT_TRUE(mode.has_exact_permissions());
    EXPECT_EQ(mode.hostmode(), c.attributes);
    EXPECT_EQ(m::posix_permissions(mode.mode()), c.st_mode & 07777);
    EXPECT_EQ(mode.mode(), c.kept | m::of_posix(c.st_mode) | m::s_exact_permissions);
  }
}
