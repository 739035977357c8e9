// The simulated server's files: log-in, machines, faults and the journal.
#include <gtest/gtest.h>

#include <fstream>

#include "host_root_fixture.h"
#include "vplat_sim/vplat_sim.h"

namespace {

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
  std::ofstream(_root + "/vplat/faults.cfg") << "power_on vm1 5 2 no power\nget_vm * 7\n";
  for (int i = 0; i < 2; ++i) {
    const auto f = server.fault("power_on", "vm1");
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->code, 5);
    EXPECT_EQ(f->text, "no power");
  }
  EXPECT_FALSE(server.fault("power_on", "vm1"));
  EXPECT_FALSE(server.fault("power_on", "vm2"));
  ASSERT_TRUE(server.fault("get_vm", "any"));
  EXPECT_TRUE(server.fault("get_vm", "any"));  // uncounted: stays
  server.journal("connect\nforged line");
  EXPECT_EQ(file("journal"), "connect forged line\n");
}

}  // namespace
