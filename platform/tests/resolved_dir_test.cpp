#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "host_root_fixture.h"
#include "platform/reparse.h"
#include "platform/resolved_dir.h"

namespace {

using resolved_dir_test = host_root_fixture;

// A directory read beneath a descriptor is named as its own path names it:
// what a store keyed by path holds for a file is found from either spelling,
// and the part below the descriptor is never looked up (a mount may cover the
// descriptor's directory now).
TEST_F(resolved_dir_test, a_path_beneath_a_descriptor_is_named_by_the_descriptors_directory) {
  plat::make_dirs(_root + "/d/sub");
  char real[PATH_MAX];
  ASSERT_NE(::realpath((_root + "/d").c_str(), real), nullptr);
  const int fd = ::open((_root + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string beneath = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(::symlink(_root.c_str(), (_root + "/d/up").c_str()), 0);
  struct case_s {
    std::string dir, resolved;
  };
  const case_s cases[] = {
      {beneath, real},
      {beneath + "/sub", std::string(real) + "/sub"},
      {beneath + "/sub/", std::string(real) + "/sub"},
      {beneath + "/not_there", std::string(real) + "/not_there"},  // taken as written
      {_root + "/d/up/d/sub", std::string(real) + "/sub"},          // elsewhere links are resolved
      {_root + "/not_there", _root + "/not_there"},                 // unresolvable: as given
      {"/proc/self/fd/x1", "/proc/self/fd/x1"},
  };
  for (const case_s& c : cases) EXPECT_EQ(plat::resolved_dir(c.dir), c.resolved) << c.dir;

  plat::reparse_info_s info;
  info.kind = plat::reparse_kind_mount_point;
  ASSERT_EQ(::symlink("/nowhere", (_root + "/d/sub/j").c_str()), 0);
  ASSERT_TRUE(plat::set_reparse_info(_root + "/d/sub/j", info));
  plat::reparse_info_s back;
  EXPECT_TRUE(plat::get_reparse_info(beneath + "/sub/j", &back));
  EXPECT_EQ(back.kind, plat::reparse_kind_mount_point);
  ::close(fd);
}

}  // namespace
