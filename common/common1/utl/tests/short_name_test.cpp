#include "utl/short_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/short_names.h"
#include "platform/win_error.h"
#include "remove_tree.h"
#include "utl/file_handle.h"
#include "utl/file_manipulation.h"

namespace {

class short_name_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("d/Long Name Dir"));
    put("d/Long Name Dir/inside.txt", "in");
    ASSERT_TRUE(plat::set_short_name(host("d/Long Name Dir"), "LONGNA~1"));
  }
  void TearDown() override {
    plat::clear_short_names();
    host_root_fixture::TearDown();
  }
};

TEST_F(short_name_test, long_forms_follow_the_aliases) {
  std::string l;
  ASSERT_TRUE(plat::get_long_path_name(host("d/longna~1/inside.txt"), &l));
  EXPECT_EQ(l, host("d/Long Name Dir/inside.txt"));
  ASSERT_TRUE(plat::get_long_path_name(host("d/Long Name Dir"), &l));
  EXPECT_EQ(l, host("d/Long Name Dir"));
  EXPECT_FALSE(plat::get_long_path_name(host("d/LONGNA~2"), &l));
  EXPECT_FALSE(plat::get_long_path_name(host("d/LONGNA~1/missing"), &l));
  EXPECT_FALSE(plat::set_short_name(host("d/x"), "a/b"));
}

// A name not made yet: its directory may be named as it is, through an alias
// or not at all, and the last name may itself be an alias.
TEST_F(short_name_test, long_forms_of_names_not_made_yet) {
  put("d/plain.txt", "p");
  put("d/Long Name Dir/LongFile.txt", "l");
  ASSERT_TRUE(plat::set_short_name(host("d/Long Name Dir/LongFile.txt"), "LONGFI~1.TXT"));
  struct case_s {
    const char* path;
    const char* long_form;  // nullptr: none
    uint32_t error;
  } cases[] = {
      {"d/new.txt", nullptr, plat::ERROR_FILE_NOT_FOUND},
      {"d//new.txt", nullptr, plat::ERROR_FILE_NOT_FOUND},
      {"d/missing/new.txt", nullptr, plat::ERROR_PATH_NOT_FOUND},
      {"d/plain.txt/new.txt", nullptr, plat::ERROR_FILE_NOT_FOUND},  // beneath a file
      {"d/LONGNA~1", "d/Long Name Dir", 0},
      {"d/Long Name Dir/longfi~1.txt", "d/Long Name Dir/LongFile.txt", 0},
      {"d/LONGNA~1/LONGFI~1.TXT", "d/Long Name Dir/LongFile.txt", 0},
      {"d/LONGNA~1/new.txt", nullptr, plat::ERROR_FILE_NOT_FOUND},
      {"d/LONGNA~2/new.txt", nullptr, plat::ERROR_PATH_NOT_FOUND},
      {"d/LONGFI~1.TXT", nullptr, plat::ERROR_FILE_NOT_FOUND},  // another directory's alias
      {"d/Long Name Dir/", "d/Long Name Dir", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string l = "untouched";
    plat::set_last_error(0);
    const bool found = plat::get_long_path_name(host(c.path), &l);
    EXPECT_EQ(found, c.long_form != nullptr);
    if (c.long_form) {
      EXPECT_EQ(l, host(c.long_form));
    } else {
      EXPECT_EQ(l, "untouched");
      EXPECT_EQ(plat::last_error(), c.error);
    }
  }
}

TEST_F(short_name_test, a_path_that_names_an_entry_as_given_is_its_own_long_form) {
  // An entry spelled like an alias is that entry, not the alias's owner; empty
  // components go, as in every long form.
  put("d/LONGNA~1", "literal");
  std::string l;
  ASSERT_TRUE(plat::get_long_path_name(host("d//LONGNA~1"), &l));
  EXPECT_EQ(l, host("d/LONGNA~1"));
  ASSERT_TRUE(plat::get_long_path_name(host("d/Long Name Dir/inside.txt"), &l));
  EXPECT_EQ(l, host("d/Long Name Dir/inside.txt"));
  // Another spelling of the alias still resolves to its owner.
  ASSERT_TRUE(plat::get_long_path_name(host("d/LongNa~1/inside.txt"), &l));
  EXPECT_EQ(l, host("d/Long Name Dir/inside.txt"));
}

// An alias names no entry of its own: it exists neither by name nor with its
// size; the entry it stands for, and one spelled like an alias, do.
TEST_F(short_name_test, an_alias_is_no_existing_entry) {
  uint64_t size = 0;
  EXPECT_FALSE(file_manipulation_n::if_exists("C:/d/LONGNA~1"));
  EXPECT_FALSE(file_manipulation_n::if_exists("C:/d/LONGNA~1/inside.txt", &size));
  EXPECT_FALSE(file_manipulation_n::if_exists("C:/d/longna~1/inside.txt"));
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/d/Long Name Dir/inside.txt"));
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/d/Long Name Dir/inside.txt", &size));
  EXPECT_EQ(size, 2u);
  put("d/LONGNA~1", "literal");
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/d/LONGNA~1"));
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/d/LONGNA~1", &size));
  EXPECT_EQ(size, 7u);
}

TEST_F(short_name_test, owner_of_the_short_name_waits_aside_during_the_creation) {
  for (const char* path : {"C:/d/LONGNA~1", "C:/d/longna~1/inside.txt"}) {
    SCOPED_TRACE(path);
    {
      reserve_short_path_name_s reserve(path, zk_create_always, nullptr);
      ASSERT_TRUE(reserve.moved());
      EXPECT_EQ(reserve.owner_path(), host("d/Long Name Dir"));
      EXPECT_EQ(reserve.temporary_path(), host("d/0.zkx"));
      EXPECT_FALSE(exists(host("d/Long Name Dir")));
      EXPECT_EQ(content("d/0.zkx/inside.txt"), "in");
    }
    EXPECT_EQ(content("d/Long Name Dir/inside.txt"), "in");
    EXPECT_FALSE(exists(host("d/0.zkx")));
  }
  // With 0.zkx taken the next counter is used; the creation gets the exact name.
  put("d/0.zkx", "taken");
  {
    reserve_short_path_name_s reserve("C:/d/LONGNA~1", 0, nullptr);
    ASSERT_TRUE(reserve.moved());
    EXPECT_EQ(reserve.temporary_path(), host("d/1.zkx"));
    plat::make_dirs(host("d/LONGNA~1"));
  }
  EXPECT_EQ(content("d/0.zkx"), "taken");
  EXPECT_FALSE(exists(host("d/1.zkx")));
  EXPECT_TRUE(exists(host("d/LONGNA~1")));
  EXPECT_EQ(content("d/Long Name Dir/inside.txt"), "in");
}

TEST_F(short_name_test, nothing_is_reserved_for_paths_that_are_their_own_long_form) {
  put("d/plain.txt", "p");
  struct case_s {
    const char* path;
    uint32_t disposition;
  } cases[] = {
      {"C:/d/plain.txt", zk_create_always},   // its own long form
      {"C:/D/PLAIN.TXT", zk_create_always},   // missing as spelled
      {"C:/d/new.txt", zk_create_new},        // not there yet
      {"C:/d/LONGNA~1", zk_open_existing},    // opening, not creating
      {nullptr, zk_create_always},
  };
  for (const bool aliases : {true, false}) {
    if (!aliases) plat::clear_short_names();
    EXPECT_EQ(plat::has_short_names(), aliases);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path ? c.path : "null") + (aliases ? "" : ", no alias recorded"));
      reserve_short_path_name_s reserve(c.path, c.disposition, nullptr);
      EXPECT_FALSE(reserve.moved());
      EXPECT_TRUE(exists(host("d/Long Name Dir")));
    }
  }
  // Doubled or trailing separators name the same entry: it stays where it is,
  // and a create of a new file over it is refused.
  ASSERT_TRUE(plat::set_short_name(host("d/Long Name Dir"), "LONGNA~1"));
  const std::string spelled[] = {host("d//plain.txt"), host("d/Long Name Dir/"), host("d//Long Name Dir//"),
                                 "C:/d//plain.txt"};
  for (const bool aliases : {true, false}) {
    if (!aliases) plat::clear_short_names();
    for (const std::string& p : spelled) {
      SCOPED_TRACE(p + (aliases ? "" : ", no alias recorded"));
      {
        reserve_short_path_name_s reserve(p.c_str(), zk_create_always, nullptr);
        EXPECT_FALSE(reserve.moved());
      }
      EXPECT_TRUE(exists(host("d/Long Name Dir")));
      EXPECT_EQ(content("d/plain.txt"), "p");
    }
  }
  EXPECT_EQ(zk_create_file(host("d//plain.txt").c_str(), zk_generic_write, zk_create_new, nullptr, true, 0),
            zk_invalid_handle);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_EXISTS);
  EXPECT_EQ(content("d/plain.txt"), "p");
  // Without an alias the former short name is a name like any other.
  const zk_handle_t h = zk_create_file("C:/d/LONGNA~1", zk_generic_write, zk_create_new, nullptr, true, 0);
  ASSERT_NE(h, zk_invalid_handle);
  EXPECT_EQ(::close(h), 0);
  EXPECT_TRUE(exists(host("d/LONGNA~1")));
  EXPECT_EQ(content("d/Long Name Dir/inside.txt"), "in");
}

TEST_F(short_name_test, creations_under_a_short_name_make_a_new_entry_and_keep_the_owner) {
  put("d/moved.txt", "m");
  struct case_s {
    const char* what;
    bool (*create)();
    const char* made;
  } cases[] = {
      {"file handle", [] {
         const zk_handle_t h = zk_create_file("C:/d/LONGNA~1", zk_generic_write, zk_create_always, nullptr, true, 0);
         if (h == zk_invalid_handle) return false;
         return ::close(h) == 0;
       }, "d/LONGNA~1"},
      {"directory", [] { return file_manipulation_n::create_directory("C:/d/LONGNA~1/x", false, true, nullptr, false); },
       "d/LONGNA~1/x"},
      {"rename", [] { return file_manipulation_n::rename_file("C:/d/moved.txt", "C:/d/LONGNA~1"); }, "d/LONGNA~1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ha_test::remove_tree(host("d/LONGNA~1")));
    EXPECT_TRUE(c.create());
    EXPECT_TRUE(exists(host(c.made)));
    EXPECT_EQ(content("d/Long Name Dir/inside.txt"), "in");
    EXPECT_FALSE(exists(host("d/0.zkx")));
  }
}

}  // namespace
