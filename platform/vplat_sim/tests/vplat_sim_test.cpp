// The simulated server's files: log-in, machines, faults, the journal and snapshots.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "text_files.h"
#include "vplat_sim/vplat_sim.h"

namespace {

// Runs server_c against real files under the fixture's _root, with no server process involved.
// Tests write the server's input files by hand through config or a stream, call the methods, and
// then check the return values or the raw files through file. Each test builds its own server_c,
// which needs no set-up since it reads its files at each call.
class vplat_sim : public host_root_fixture {
 protected:
  void config(const std::string& text) {
    plat::make_dirs(_root + "/vplat");
    std::ofstream(_root + "/vplat/server.cfg") << text;
  }
  std::string file(const std::string& rel) const {
    std::ifstream in(_root + "/vplat/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(vplat_sim, LogInChecksTheUsersPassword) {
  plat::vplat::server_c server(_root);
  // No server.cfg exists yet, which is told apart from a refused log-in.
  EXPECT_EQ(server.log_in("root", "x"), 1);
  config("kind esx\nuser root " + plat::vplat::sha256_hex("secret") + "\n");
  EXPECT_EQ(server.log_in("root", "secret"), 0);
  EXPECT_EQ(server.log_in("root", "wrong"), 2);
  EXPECT_EQ(server.log_in("admin", "secret"), 2);
  // The password is kept only as its digest.
  EXPECT_EQ(file("server.cfg").find("secret"), std::string::npos);
}

TEST_F(vplat_sim, MachinesRoundTripAndHostileNamesAreRefused) {
  plat::vplat::server_c server(_root);
  plat::vplat::vm_s vm;
  vm.uuid = "4c4c-01";
  vm.name = "replica";
  vm.powered_on = true;
  vm.processors = 4;
  ASSERT_TRUE(server.save_vm(vm));
  const auto back = server.vm("4c4c-01");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "replica");
  EXPECT_TRUE(back->powered_on);
  EXPECT_EQ(back->processors, 4);
  EXPECT_EQ(server.vms().size(), 1u);
  // Each is refused for a slash, a dot, a blank or being empty; "." would otherwise name the
  // machines' folder itself.
  for (const char* bad : {"../x", "a/b", "", "a b", "."}) {
    SCOPED_TRACE(bad);
    vm.uuid = bad;
    EXPECT_FALSE(server.save_vm(vm));
    EXPECT_FALSE(server.vm(bad));
  }
}

TEST_F(vplat_sim, ACountedFaultIsUsedUp) {
  plat::vplat::server_c server(_root);
  plat::make_dirs(_root + "/vplat");
  // The first line is counted, two uses for vm1 only. The second has no count and fits any object.
  std::ofstream(_root + "/vplat/faults.cfg") << "power_on vm1 5 2 no power\nget_vm * 7\n";
  for (int i = 0; i < 2; ++i) {
    const auto f = server.fault("power_on", "vm1");
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->code, 5);
    EXPECT_EQ(f->text, "no power");
  }
  // The second use removed the line, so the third call finds nothing.
  EXPECT_FALSE(server.fault("power_on", "vm1"));
  EXPECT_FALSE(server.fault("power_on", "vm2"));
  ASSERT_TRUE(server.fault("get_vm", "any"));
  EXPECT_TRUE(server.fault("get_vm", "any"));  // uncounted: stays
  // A line break in the text must not start a second journal entry.
  server.journal("connect\nforged line");
  EXPECT_EQ(file("journal"), "connect forged line\n");
}

// A snapshot keeps a disk's bytes, data past its holes too, and a revert puts them back in
// place: what was written since is gone, also where the disk had a hole; the holes stay.
TEST_F(vplat_sim, ARevertGivesTheDiskItsBytesBackAroundItsHoles) {
  plat::vplat::server_c server(_root);
  const std::string disk = "[ds1]/rep/d.vmdk";
  ASSERT_TRUE(server.add_disk_file(disk, 8u << 20));
  std::string file;
  ASSERT_TRUE(server.disk_host_path(disk, &file));
  const auto put = [&](std::streamoff at, const std::string& bytes) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  };
  put(0, "boot sector");
  // The data starts 17 bytes past 5 MiB, away from a block boundary and behind a long hole.
  put((5 << 20) + 17, std::string(3000, 'd'));
  const std::string before = ha_test::read_text(file);
  plat::vplat::vm_s vm;
  vm.uuid = "vm-1";
  vm.name = "rep";
  vm.disks = {disk};
  ASSERT_TRUE(server.save_vm(vm));
  const auto snapshot = server.take_snapshot("vm-1", "before");
  ASSERT_TRUE(snapshot);
  put((5 << 20) + 100, "changed");
  // The snapshot has a hole here, so the revert must clear these bytes although it has no data to
  // write over them.
  put(2 << 20, "written into a hole");
  ASSERT_NE(ha_test::read_text(file), before);
  ASSERT_TRUE(server.revert_snapshot("vm-1", snapshot->id));
  EXPECT_TRUE(ha_test::read_text(file) == before);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. The disk is 8 MiB long but must occupy less than 2 MiB,
  // which fails if the revert fills the holes.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(2) << 20);
}

}  // namespace
