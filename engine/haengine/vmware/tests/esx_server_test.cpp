// A single ESX host's implementation against the fake endpoint: its host read
// once, disks made by the virtual-disk manager in folders made when missing,
// pools under the root pool, and the appliance answers of two endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "held_clock.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/appliance_cache.h"
#include "vmware/esx_server.h"
#include "vmware/vc_server.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// Runs qemu-img on the file and returns standard output followed by standard error. Callers only
// search the result for pieces of JSON, so an error text at the end does no harm and shows up in
// the message of a failed expectation. The expectations here do not stop the test; after a failed
// start the caller still gets whatever was captured.
std::string esx_image_info(const std::string& path) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  EXPECT_TRUE(p.start({"/usr/bin/qemu-img", "info", "--output=json", path}, o));
  EXPECT_TRUE(p.wait(60'000));
  p.take_output(&out, &err);
  return out + err;
}

// Replaces only the first match. Text without a match comes back unchanged and nothing fails here,
// so the strings given must match the fixture's inventory byte for byte, spaces included.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The host's root pool holds "batch".
std::string esx_inventory() {
  // The self-closed root pool element is reopened so that it can hold a child; pool-1 is the only
  // child pool the pool test expects.
  return replaced(ha_test::vsphere_esxi_inventory("pw"), "<object type=\"ResourcePool\" id=\"ha-root-pool\" name=\"Resources\"/>",
                  "<object type=\"ResourcePool\" id=\"ha-root-pool\" name=\"Resources\"><object type=\"ResourcePool\" "
                  "id=\"pool-1\" name=\"batch\"/></object>");
}

// Each test gets its own fake endpoint, a logged-in session to it and the implementation over that
// session. The tests call the implementation, then check three things: its answer, the request
// lines the fake logged, and the files the fake left on disk.
class vmware_esx_server : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    // On a refusal the buffer is printed as the failure's message. The trace levels are set for
    // esx_server.cpp, whose lines a capture in the tests looks for.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File esx_server.cpp +note +debug")) << buf;
    // With this set a pause moves test time on instead of really waiting.
    standing.clock.pauses_pass = true;
    // This computer is web01's guest.
    plat::domain_config_s c;
    // Both names match the guest host name web01.example, which the appliance test relies on to
    // find its machine.
    c.computer = "WEB01";
    c.dns_host = "web01.example";
    ASSERT_TRUE(plat::set_domain_config(c));
    // The cache outlives the objects that fill it, so it is emptied before and after each test. An
    // answer left over would save a search and upset the counts of requests.
    esx_n::reset_appliance_cache();
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = esx_inventory()});
    // The fake must be up first, since the session needs its port. The error code is checked next,
    // so that a failed log-in ends the set-up rather than each later call.
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    impl = std::make_unique<esx_n::esx_server_impl_c>(vim.get());
  }
  void TearDown() override {
    esx_n::reset_appliance_cache();
    std::error_code ec;
    std::filesystem::remove(plat::host_path("security/domain.conf"), ec);
  }
  // The log only grows, so a size taken with mark() before a call cuts off what came earlier. The
  // parameter hides the method of the same name.
  std::string since(size_t mark) const { return fake->requests().substr(mark); }
  size_t mark() const { return fake->requests().size(); }
  // Gives the first line of the operation, from its name to the line's end, or an empty string
  // when it was not sent. The space after the name keeps a longer name with the same beginning
  // from matching. Without a line end, npos less the start still exceeds what is left, so substr
  // takes the rest.
  std::string line_of(const std::string& sent, const std::string& op) const {
    const size_t at = sent.find(op + " ");
    return at == std::string::npos ? std::string() : sent.substr(at, sent.find('\n', at) - at);
  }
  // The fake keeps datastore1 as a plain directory, so a path inside the datastore is also a path
  // on disk that qemu-img can open.
  std::string file(const std::string& inside) const { return fake->root + "/vsphere/datastores/datastore1/" + inside; }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // implementation goes before the session it points to, the session before its endpoint, and the
  // clock last.
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  std::unique_ptr<esx_n::esx_server_impl_c> impl;
};

TEST_F(vmware_esx_server, the_first_host_is_read_once_and_a_host_is_not_browsed) {
  EXPECT_EQ(impl->get_host_name(), u"esx1.example");
  EXPECT_EQ(impl->error_holder().get_error_code(), 0);
  // One entry is put in beforehand to show that the refused call neither clears the list nor adds
  // to it.
  std::vector<managed_object_s> children{{.id = u"x"}};
  EXPECT_FALSE(impl->get_child_objects({.name = u"ha-datacenter"}, children));
  EXPECT_EQ(children.size(), 1u);
  // Without a session each call has to come back with an empty or false answer instead of reaching
  // through the null pointer.
  esx_n::esx_server_impl_c without(nullptr);
  EXPECT_EQ(without.get_host_name(), u"");
  EXPECT_FALSE(without.get_child_objects({.name = u"ha-datacenter"}, children));
  EXPECT_EQ(without.create_vmdk(u"ha-datacenter", u"", u"datastore-50", u"vm1/disk0.vmdk", 1, true), u"");
}

TEST_F(vmware_esx_server, disks_are_made_in_their_folder_made_when_missing) {
  // The rows run in order against one fake and build on each other: vm1/disk1.vmdk finds the
  // folder the first row made, and vm2/disk1.vmdk needs the one from the second.
  struct {
    const char16_t* path;
    // In MB. The request carries KB, so 2^60 MB would be 2^70 KB, more than 64 bits hold; that row
    // expects no request at all.
    uint64_t size_mb;
    // Thin asks for diskType thin and leaves a monolithicSparse file; otherwise the type is
    // preallocated and the file monolithicFlat.
    bool thin;
    const char* faults;      // the fake's rules for the row
    const char* folder;      // the MakeDirectory name; empty: none sent
    const char* disk_type;   // empty: no disk asked for
    const char* result;      // empty: failed
    const char* create_type; // qemu-img's
  } cases[] = {
      {u"vm1/disk0.vmdk", 10240, true, "", "[datastore1] vm1", "thin", "[datastore1] vm1/disk0.vmdk", "monolithicSparse"},
      {u"vm2/disk0.vmdk", 1, false, "", "[datastore1] vm2", "preallocated", "[datastore1] vm2/disk0.vmdk",
       "monolithicFlat"},
      {u"disk0.vmdk", 1, true, "", "", "thin", "[datastore1] disk0.vmdk", "monolithicSparse"},
      {u"vm1/disk1.vmdk", 1, true, "", "", "thin", "[datastore1] vm1/disk1.vmdk", "monolithicSparse"},  // folder there
      // The search fails, so the folder is made, and it is there: as good as made.
      {u"vm2/disk1.vmdk", 1, true, "SearchDatastore_Task fault RuntimeFault 1\n", "[datastore1] vm2", "thin",
       "[datastore1] vm2/disk1.vmdk", "monolithicSparse"},
      {u"vm3/disk0.vmdk", 1, true, "MakeDirectory fault RuntimeFault 1\n", "[datastore1] vm3", "", "", ""},
      {u"vm4/disk0.vmdk", 1, true, "CreateVirtualDisk_Task task error busy\n", "[datastore1] vm4", "thin", "", ""},
      // Paths that would leave the datastore, or a size that does not fit: nothing asked.
      {u"../disk0.vmdk", 1, true, "", "", "", "", ""},
      {u"vm5//disk0.vmdk", 1, true, "", "", "", "", ""},
      {u"vm5/disk0.vmdk", uint64_t(1) << 60, true, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = wstring_to_utf8(c.path);
    // Set for every row, with an empty text as well, so that each row states its own rules.
    fake->faults(c.faults);
    const size_t from = mark();
    const std::u16string made = impl->create_vmdk(u"ha-datacenter", u"", u"datastore-50", c.path, c.size_mb, c.thin);
    EXPECT_EQ(wstring_to_utf8(made), c.result) << shown;
    const std::string sent = since(from);
    const std::string mkdir = line_of(sent, "MakeDirectory");
    if (*c.folder)
      EXPECT_EQ(mkdir, std::string("MakeDirectory _this=FileManager:FileManager name=") + c.folder +
                           " datacenter=Datacenter:ha-datacenter createParentDirectories=true")
          << shown;
    else
      EXPECT_EQ(mkdir, "") << shown;
    // Checked apart from the result: in the vm4 row the disk is asked for and its task then fails,
    // so the request is there while the returned path is empty.
    const std::string disk = line_of(sent, "CreateVirtualDisk_Task");
    if (*c.disk_type)
      EXPECT_EQ(disk, "CreateVirtualDisk_Task _this=VirtualDiskManager:virtualDiskManager name=[datastore1] " + shown +
                          " datacenter=Datacenter:ha-datacenter diskType=" + c.disk_type +
                          " adapterType=lsiLogic capacityKb=" + std::to_string(c.size_mb * 1024))
          << shown;
    else
      EXPECT_EQ(disk, "") << shown;
    if (*c.create_type) {
      const std::string info = esx_image_info(file(shown));
      // MB shifted by 20 gives the bytes qemu-img reports: 10240 MB becomes 10737418240.
      EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(c.size_mb << 20)), std::string::npos) << info;
      EXPECT_NE(info.find(std::string("\"create-type\": \"") + c.create_type + "\""), std::string::npos) << info;
    }
  }
  // A datastore the host does not have.
  trace_capture_c trace;
  // The path itself is a good one here; the traced line shows that the look-up of the datastore is
  // what ended the call.
  EXPECT_EQ(impl->create_vmdk(u"ha-datacenter", u"", u"datastore-404", u"vm1/disk9.vmdk", 1, true), u"");
  EXPECT_TRUE(trace.holds("Get storage content failed!"));
}

TEST_F(vmware_esx_server, pools_under_the_root_pool_or_the_pool_given) {
  // Joins the pools as "id:name " in the order returned, so one comparison covers number, order
  // and content, and an empty string means no pools.
  const auto shown = [](const std::vector<esx_n::resource_pool_s>& pools) {
    std::string s;
    for (const esx_n::resource_pool_s& p : pools) s += wstring_to_utf8(p.id) + ":" + wstring_to_utf8(p.name) + " ";
    return s;
  };
  // An empty pool id stands for the host's root pool.
  EXPECT_EQ(shown(impl->get_resource_pool(u"", u"ComputeResource")), "pool-1:batch ");
  EXPECT_EQ(shown(impl->get_resource_pool(u"pool-1", u"")), "");
  // pool-1 has no children, so the empty answer alone would not show that it was asked about; the
  // logged request does.
  EXPECT_NE(fake->requests().find("obj=ResourcePool:pool-1 "), std::string::npos);
}

// The vCenter's web02 (on the same address as the host's web01) is this
// computer too, seen by the other endpoint.
std::string vc_appliance_inventory() {
  std::string x = ha_test::vsphere_vcenter_inventory("pw");
  // Each replacement touches the first match only: one machine takes the guest name of this
  // computer, and the first one powered off is switched on.
  x = replaced(x, "<hostName>web02.example</hostName>", "<hostName>web01.example</hostName>");
  return replaced(x, "<powerState>poweredOff</powerState>", "<powerState>poweredOn</powerState>");
}

TEST_F(vmware_esx_server, each_endpoint_and_address_keeps_its_own_appliance) {
  vsphere_fixture_c vc_fake({.inventory = vc_appliance_inventory(), .product = "vcenter"});
  vim_c vc_vim(u"localhost", u"root", u"pw", vc_fake.port, true);
  ASSERT_EQ(vc_vim.error_holder().get_error_code(), 0);
  esx_n::vc_server_impl_c vc(&vc_vim);
  // Counts the address searches in one fake's whole log, from its start.
  const auto searches = [](const vsphere_fixture_c& f) {
    const std::string log = f.requests();
    size_t n = 0;
    for (size_t at = log.find("FindAllByIp "); at != std::string::npos; at = log.find("FindAllByIp ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(impl->get_appliance_by_ip(u"10.0.0.5", true), u"[shared] web01/web01.vmx");
  EXPECT_EQ(vc.get_appliance_by_ip(u"10.0.0.5", true), u"[shared] web02/web02.vmx");
  // The flag picks the form of the answer: true gives the configuration path, false the machine's
  // id. Both forms are asked of both endpoints, and each costs one search, which makes the two per
  // fake below.
  EXPECT_EQ(impl->get_appliance_by_ip(u"10.0.0.5", false), u"vm-1");
  EXPECT_EQ(vc.get_appliance_by_ip(u"10.0.0.5", false), u"vm-30");
  EXPECT_EQ(searches(*fake), 2u);
  EXPECT_EQ(searches(vc_fake), 2u);
  // Found answers are not asked for again, by a new object either.
  esx_n::esx_server_impl_c again(vim.get());
  // The count stays at two although this object has never asked, so the answer comes from outside
  // the object.
  EXPECT_EQ(again.get_appliance_by_ip(u"10.0.0.5", true), u"[shared] web01/web01.vmx");
  EXPECT_EQ(searches(*fake), 2u);
  // Another address is searched for; nothing found is searched for again.
  EXPECT_EQ(impl->get_appliance_by_ip(u"10.0.0.99", true), u"");
  EXPECT_EQ(impl->get_appliance_by_ip(u"10.0.0.99", true), u"");
  // Two searches from before plus one for each of the two calls that found nothing.
  EXPECT_EQ(searches(*fake), 4u);
}

}  // namespace
