// The handles over the platform interface: one implementation per set of
// copies, validity before forwarding, and the platform's maker table.
#include <gtest/gtest.h>

#include "trace_capture_scope.h"
#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"

namespace {

using namespace virtualization;
using namespace virtualization::unified_virtual;

// Counts its deletions and the calls that reach it.
struct counting_vm : virtual_machine_impl_c {
  // The counters belong to the test and are held by pointer, so they can still be read after the
  // machine is deleted.
  counting_vm(std::u16string id, int* deletions, int* calls) : id(std::move(id)), deletions(deletions), calls(calls) {}
  ~counting_vm() override { ++*deletions; }
  std::u16string get_id() override { return id; }
  // Counts, then answers true, so a false seen by a test can only come from the handle.
  bool power_on() override { return ++*calls, true; }
  bool is_running() override { return ++*calls, true; }
  bool destroy_snapshot(snapshot_object_impl_c*, bool) override { return ++*calls, true; }
  snapshot_object_impl_c* create_snapshot(const snapshot_settings_s&) override { return ++*calls, nullptr; }
  std::u16string id;
  int* deletions;
  int* calls;
};

// The machines it hands out point at its own deletions and calls, so they must be gone before the
// platform is.
struct counting_platform : virtual_platform_impl_c {
  int32_t get_platform_type() override { return platform_esx; }
  bool is_vm_registered(const std::u16string& name) override { return name == u"known"; }
  virtual_machine_impl_c* get_vm(const std::u16string& name) override {
    ++lookups;
    return new counting_vm(name, &deletions, &calls);
  }
  int lookups = 0, deletions = 0, calls = 0;
};

TEST(UnifiedVirtual, CopiesShareOneObjectDeletedWithTheLast) {
  int deletions = 0, calls = 0;
  {
    uni_virtual_machine_c a(new counting_vm(u"vm1", &deletions, &calls));
    uni_virtual_machine_c b(a);
    {
      uni_virtual_machine_c c;
      c = b;
      // Self-assignment must neither drop the object nor change the count, which stays 3 for a, b
      // and c.
      c = c;
      EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(deletions, 0);
    a = uni_virtual_machine_c();  // a lets go; b still holds it
    EXPECT_EQ(deletions, 0);
    EXPECT_TRUE(b.power_on());
  }
  // b was the last holder, so the one deletion comes with the end of its block.
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(calls, 1);
}

TEST(UnifiedVirtual, AnInvalidHandleAnswersFailureWithoutACall) {
  int deletions = 0, calls = 0;
  // Two ways to be invalid: no object at all, and an object with an empty id.
  for (uni_virtual_machine_c vm : {uni_virtual_machine_c(), uni_virtual_machine_c(new counting_vm(u"", &deletions, &calls))}) {
    EXPECT_FALSE(vm.is_valid());
    EXPECT_FALSE(vm.power_on());
    EXPECT_FALSE(vm.is_running());
    EXPECT_FALSE(vm.destroy_snapshot(uni_vm_snapshot_c(), false));
    EXPECT_FALSE(vm.create_snapshot(snapshot_settings_s{}).get());
    EXPECT_TRUE(vm.get_id().empty());
  }
  // get_id is not counted, so this covers the forwarded operations only.
  EXPECT_EQ(calls, 0);
  // The list in the loop header holds a copy until the loop ends; only then is the second machine
  // deleted, once.
  EXPECT_EQ(deletions, 1);
}

TEST(UnifiedVirtual, OnlyARegisteredMachineIsLookedUp) {
  // Kept as a bare pointer to read lookups; it is good only inside the block, since the handle
  // there owns the object.
  auto* impl = new counting_platform;
  {
    uni_virtual_platform_c platform(impl);
    EXPECT_TRUE(platform.is_valid());  // "N/A" is its id
    EXPECT_FALSE(platform.get_vm(u"unknown").get());
    EXPECT_EQ(impl->lookups, 0);
    // Declared after platform and so destroyed before it, as the machine's destructor writes to
    // the platform's counter.
    uni_virtual_machine_c vm = platform.get_vm(u"known");
    EXPECT_TRUE(vm.is_valid());
    EXPECT_EQ(impl->lookups, 1);
    // The default disk comparison is exact.
    EXPECT_FALSE(platform.is_same_disk(uni_virtual_platform_c::object_c(new virtual_disk_impl_c(u"D:\\a.vhd")),
                                       uni_virtual_platform_c::object_c(new virtual_disk_impl_c(u"d:\\a.vhd"))));
    EXPECT_TRUE(platform.is_same_disk(uni_virtual_platform_c::object_c(new virtual_disk_impl_c(u"x")),
                                      uni_virtual_platform_c::object_c(new virtual_disk_impl_c(u"x"))));
    std::u16string why;
    EXPECT_TRUE(platform.validate_snapshot_on_vm(u"s", u"v", why));
  }
  EXPECT_FALSE(uni_virtual_platform_c().is_valid());
  EXPECT_FALSE(uni_virtual_platform_c().get_vm(u"known").get());
}

virtual_platform_impl_c* make_counting(const virtual_platform_conn_s&) { return new counting_platform; }

TEST(UnifiedVirtual, ThePlatformComesFromTheInstalledMakers) {
  virtual_platform_conn_s conn;
  {
    trace_capture_c trace;
    // Has to run before the scope below installs an environment: with no table, a type code in
    // range still gives null and the trace.
    EXPECT_EQ(CreateVirtualPlatform(platform_esx, conn), nullptr);
    EXPECT_TRUE(trace.holds("Virtual platform type 1 is not available on this host."));
  }
  virtual_platform_makers_c makers;
  makers.add(platform_esx, make_counting);
  // The environment points at makers and the scope is given env, so the order of declaration
  // matters: the scope ends first, then env, then the table.
  virtual_platform_env_s env;
  env.makers = &makers;
  virtual_platform_env_scope_c installed(env);
  uni_virtual_platform_c esx(CreateVirtualPlatform(platform_esx, conn));
  EXPECT_EQ(esx.get_platform_type(), platform_esx);
  // Xen's code passes the range check, so this null comes from the table, which has a maker for
  // ESX alone.
  EXPECT_EQ(CreateVirtualPlatform(platform_xen, conn), nullptr);
}

}  // namespace
