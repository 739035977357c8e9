// The server implementations' appliance look-up, disk and DVD requests by
// datacenter, datastores and their files, and the host HA information,
// against the fake endpoint whose datastore directories hold the files.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "held_clock.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "server_impl_double.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/server_impl.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// Sixty-four-bit on purpose: sizes such as 2048 * gib are far beyond 32 bits, and being signed it
// can stand beside the negative figures the tests feed in.
constexpr int64_t gib = int64_t(1) << 30;

// The search moves on by one character after each hit, so overlapping occurrences count too: "aa"
// is found twice in "aaa".
size_t times_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A machine on an address, its guest host name given.
std::string ip_machine(const std::string& id, const std::string& name, const std::string& power, const std::string& ip,
                    const std::string& guest_name) {
  // The machine is built from the shared template and then patched by text, so its disks and its
  // .vmx path still follow the machine name while address and guest name vary freely.
  std::string x = vsphere_n::vm_xml(id, name, vsphere_n::all_controllers_xml() + vsphere_n::disks_xml(name), power,
                                    "host-a", "");
  for (size_t at = x.find("10.0.0.5"); at != std::string::npos; at = x.find("10.0.0.5", at + ip.size()))
    x.replace(at, 8, ip);
  const std::string host = "<hostName>" + name + ".example</hostName>";
  // The template must hold this exact element. Were it missing, find would give npos and replace
  // would throw, so a changed template breaks the tests loudly instead of leaving the old guest
  // name.
  x.replace(x.find(host), host.size(), "<hostName>" + guest_name + "</hostName>");
  return x;
}

// A datastore whose largest file, type and free space are given.
std::string figured_datastore(const std::string& id, const std::string& name, const std::string& type, int64_t max_file,
                    int64_t free, const std::string& mounts) {
  std::string x = vsphere_n::datastore_xml(id, name, "VMFS", mounts, "");
  // Each pattern carries its tags and the template's exact figure, so no other element is touched.
  // A pattern that no longer occurs changes nothing and raises nothing: when the template's
  // numbers change, the patterns here have to change with them.
  const auto set = [&](const std::string& from, const std::string& to) {
    for (size_t at = x.find(from); at != std::string::npos; at = x.find(from, at + to.size()))
      x.replace(at, from.size(), to);
  };
  set("<type>VMFS</type><maintenanceMode>", "<type>" + type + "</type><maintenanceMode>");
  set("<maxFileSize>68719476736</maxFileSize>", "<maxFileSize>" + std::to_string(max_file) + "</maxFileSize>");
  set("<freeSpace>549755813888</freeSpace>", "<freeSpace>" + std::to_string(free) + "</freeSpace>");
  return x;
}

// DC1: machines on 10.0.0.5 (other01, then app01 with this computer's name),
// 10.0.0.6 (app01 powered off), 10.0.0.7 (App01, the name in another case)
// and web01; the compute resource domain-s10 with host-a (three networks, the
// extended CPUID leaf, every datastore) and host-b (no such leaf, "shared"
// only); datastores of every reserve row and an "nfs" one.
std::string storage_inventory() {
  using namespace vsphere_n;
  const std::string all_ds = "Datastore:datastore-50 Datastore:datastore-51 Datastore:datastore-52 "
                             "Datastore:datastore-53 Datastore:datastore-54 Datastore:datastore-55";
  // The order of these references matters: the HA information test expects "Replication",
  // network-62, as the third adapter.
  const std::string nets = "<prop name=\"network\" refs=\"Network:network-60 Network:network-61 Network:network-62\"/>";
  // A mount on host-a alone. Datastores 51 to 55 carry only this one, which makes host-b the host
  // that does not see "at256" when a rename is tried through it.
  const std::string a_mount = mount_xml("host-a", "readWrite", "true");
  // Several figures are chosen for their rounding and units. Free space of 10000 MiB plus 524288
  // bytes must come back as whole MiB, a total memory of 137438953472 bytes is 131072 MiB, and an
  // effective memory of 8589934592 is 8192 MiB. The -1 and -5 of "odd" must both end as 0.
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\"><prop name=\"datastore\" refs=\"" + all_ds +
         "\"/>\n   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n" +
         ip_machine("vm-1", "other01", "poweredOn", "10.0.0.5", "other01.example") +
         ip_machine("vm-2", "app01", "poweredOn", "10.0.0.5", "app01.example") +
         ip_machine("vm-3", "app01", "poweredOff", "10.0.0.6", "app01.example") +
         ip_machine("vm-4", "App01", "poweredOn", "10.0.0.7", "App01.example") +
         ip_machine("vm-5", "web01", "poweredOn", "10.0.0.9", "web01.example") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\">\n"
         "    <object type=\"ComputeResource\" id=\"domain-s10\" name=\"esx-a.example\">"
         "<prop name=\"host\" refs=\"HostSystem:host-a HostSystem:host-b\"/>"
         "<prop name=\"summary\" type=\"ComputeResourceSummary\"><totalCpu>33600</totalCpu><totalMemory>137438953472"
         "</totalMemory><numCpuCores>16</numCpuCores><numCpuThreads>32</numCpuThreads><effectiveCpu>30000"
         "</effectiveCpu><effectiveMemory>8589934592</effectiveMemory><numHosts>2</numHosts><numEffectiveHosts>2"
         "</numEffectiveHosts><overallStatus>green</overallStatus></prop>\n" +
         host_xml("host-a", "esx-a.example", "6.7.0", "42", "", nets + "<prop name=\"datastore\" refs=\"" + all_ds + "\"/>") +
         host_xml("host-b", "esx-b.example", "6.7.0", "42", "", "<prop name=\"datastore\" refs=\"Datastore:datastore-50\"/>",
                  false) +
         "    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         figured_datastore("datastore-50", "shared", "VMFS", 64 * gib, 100 * gib, a_mount + mount_xml("host-b", "readWrite", "true")) +
         figured_datastore("datastore-51", "at256", "VMFS", 256 * gib, gib, a_mount) +
         figured_datastore("datastore-52", "over256", "VMFS", 256 * gib + 1, gib, a_mount) +
         figured_datastore("datastore-53", "at2t", "VMFS", 2048 * gib, gib, a_mount) +
         figured_datastore("datastore-54", "nas", "nfs", 4 * gib, 10000 * 1048576LL + 524288, a_mount) +
         figured_datastore("datastore-55", "odd", "VMFS", -1, -5, a_mount) +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-n6\" name=\"network\" role=\"networkFolder\">\n"
         "    <object type=\"Network\" id=\"network-60\" name=\"VM Network\">" + tag_xml("") + "</object>\n"
         "    <object type=\"Network\" id=\"network-61\" name=\"Backup\">" + tag_xml("") + "</object>\n"
         "    <object type=\"Network\" id=\"network-62\" name=\"Replication\">" + tag_xml("") + "</object>\n"
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_server_storage : public testing::Test {
 protected:
  // The order counts: tracing and clock are set before anything runs, the fake endpoint has to
  // listen before the session can use its port, and the server object is built on a session
  // already checked to be without error. A failed ASSERT here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File server_impl_storage.cpp +note +debug")) << buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File server_impl_ha.cpp +note +debug")) << buf;
    // The DVD test depends on this: its retry pauses are to show as exactly 9000 ms on
    // plat::clock().
    standing.clock.pauses_pass = true;
    // This computer, as its domain configuration names it.
    plat::domain_config_s c;
    // The upper-case computer name and the lower-case DNS name are both given, while the inventory
    // has guests app01.example and App01.example. Only the first of those may be taken for this
    // computer.
    c.computer = "APP01";
    c.dns_host = "app01.example";
    ASSERT_TRUE(plat::set_domain_config(c));
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = storage_inventory()});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    impl = std::make_unique<server_impl_double_c>(vim.get());
  }
  // The domain configuration lies under the host root, outside the fixture's members, so it is
  // removed by hand. The error_code overload keeps a file that was never written, for instance
  // after a failed SetUp, from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(plat::host_path("security/domain.conf"), ec);
  }
  // Counts over the whole log since the fixture began, so most tests take a count beforehand and
  // compare differences. Callers end the name with a space to keep it from matching a longer
  // request name.
  size_t requests(const std::string& part) const { return times_in(fake->requests(), part); }
  // Gives the whole log line of the latest request containing the text, or an empty string if
  // there was none. The log is copied once, so that the positions found all refer to the same text
  // even if more requests arrive.
  std::string last(const std::string& part) const {
    const std::string log = fake->requests();
    const size_t at = log.rfind(part);
    if (at == std::string::npos) return std::string();
    const size_t from = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    // On a last line without a newline, find gives npos; the huge count that results is cut by
    // substr to the end of the log.
    return log.substr(from, log.find('\n', at) - from);
  }
  // Turns a datastore name and path into the real file behind the fake: "[shared] web01/old.vmdk"
  // in a request is "shared/web01/old.vmdk" here.
  std::string file(const std::string& inside) const { return fake->root + "/vsphere/datastores/" + inside; }
  void put(const std::string& inside, const std::string& text) const { vsphere_n::write_text(file(inside), text); }
  bool there(const std::string& inside) const { return std::filesystem::exists(file(inside)); }

  // Members are destroyed in reverse order: the server object first, then the session it points
  // to, then the endpoint that session talks to, and the clock last. Reordering them would leave a
  // raw pointer to a session already gone.
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  std::unique_ptr<server_impl_double_c> impl;
};

TEST_F(vmware_server_storage, the_appliance_is_the_powered_on_machine_of_this_computer) {
  struct {
    const char16_t* ip;
    bool want_path;
    const char16_t* found;  // empty: none
    size_t others;          // "Found Another VM." lines
  } cases[] = {
      {u"10.0.0.5", false, u"vm-2", 1},
      {u"10.0.0.5", true, u"[shared] app01/app01.vmx", 1},
      {u"10.0.0.6", false, u"", 1},  // powered off
      {u"10.0.0.7", false, u"", 1},  // the name in another case
      {u"10.0.0.99", false, u"", 0},
  };
  for (const auto& c : cases) {
    const std::string shown = wstring_to_utf8(c.ip);
    trace_capture_c trace;
    EXPECT_EQ(impl->get_appliance_by_ip(c.ip, c.want_path), c.found) << shown;
    EXPECT_EQ(times_in(trace.text(), "Found Another VM."), c.others) << shown;
    // The "not found" line has to appear exactly when the result is empty, so the comparison
    // checks both directions: its presence on a miss and its absence on a hit.
    EXPECT_EQ(trace.holds("Appliance with IP " + shown + " is not found!"), std::u16string(c.found).empty()) << shown;
    EXPECT_EQ(last("FindAllByIp "), "FindAllByIp _this=SearchIndex:SearchIndex datacenter=- ip=" + shown + " vmSearch=true")
        << shown;
  }
  // Only a literal address goes to the server.
  const size_t sent = requests("FindAllByIp ");
  // A host name, a trailing space, an empty string and a prefix length all give an empty answer,
  // and the unchanged request count shows that they were turned away before the network.
  for (const char16_t* ip : {u"esx-a.example", u"10.0.0.5 ", u"", u"10.0.0.5/24"})
    EXPECT_EQ(impl->get_appliance_by_ip(ip, false), u"") << wstring_to_utf8(ip);
  EXPECT_EQ(requests("FindAllByIp "), sent);
}

TEST_F(vmware_server_storage, disk_and_dvd_requests_by_datacenter) {
  put("shared/web01/extra.vmdk", "x");
  {
    // A datacenter id no datacenter has: the machine is found by its path.
    trace_capture_c trace;
    EXPECT_TRUE(impl->add_vmdk_to_vm(u"datacenter-none", u"[shared] web01/web01.vmx", u"[shared] web01/extra.vmdk"));
    EXPECT_TRUE(trace.holds("Data center is datacenter-none"));
  }
  EXPECT_NE(last("ReconfigVM_Task ").find("deviceChange=add:VirtualDisk"), std::string::npos);
  EXPECT_TRUE(impl->remove_vmdk_from_vm(u"datacenter-2", u"[shared] web01/web01.vmx", u"[shared] web01/extra.vmdk"));
  EXPECT_NE(last("ReconfigVM_Task ").find("deviceChange=remove:VirtualDisk"), std::string::npos);

  // Comparing the size of the whole log rules out a request of any kind. An empty list of disks
  // counts as success without even looking the machine up.
  const size_t before = fake->requests().size();
  EXPECT_TRUE(impl->add_multi_vmdks_to_vm(u"datacenter-2", u"[shared] web01/web01.vmx", {}));
  EXPECT_EQ(fake->requests().size(), before);

  // Look-ups, sleeps and clock time are all taken as differences, because the calls above have
  // already left their marks in the totals.
  const size_t lookups = requests("FindByDatastorePath ");
  const int slept = standing.clock.sleeps.load();
  const int64_t start = plat::clock().mono_ms();
  trace_capture_c trace;
  // A machine that cannot be found is looked for ten times before the call gives up. No pause
  // follows the last miss, so ten tries make nine pauses, 9 * 1000 ms.
  EXPECT_FALSE(impl->add_dvd_disk(u"[shared] none/none.vmx", true, true, u"[shared] iso/tools.iso"));
  EXPECT_EQ(requests("FindByDatastorePath "), lookups + 10);
  // Nine pauses of a second of the clock between them.
  EXPECT_EQ(standing.clock.sleeps.load() - slept, 9);
  EXPECT_EQ(plat::clock().mono_ms() - start, 9'000);
  EXPECT_TRUE(trace.holds("Virtual machine [shared] none/none.vmx is not valid!"));

  // The disk file itself goes, its extent with it.
  put("shared/web01/old.vmdk", "descriptor");
  put("shared/web01/old-flat.vmdk", "extent");
  // No datacenter-77 exists in the inventory, yet the deletion succeeds: the id goes into the
  // request as given, without a look-up. The host address does not appear in the request at all.
  EXPECT_TRUE(impl->remove_vmdk(u"datacenter-77", u"10.0.0.1", u"[shared] web01/old.vmdk"));
  EXPECT_EQ(last("DeleteVirtualDisk_Task "), "DeleteVirtualDisk_Task _this=VirtualDiskManager:virtualDiskManager "
                                             "name=[shared] web01/old.vmdk datacenter=Datacenter:datacenter-77");
  EXPECT_FALSE(there("shared/web01/old.vmdk"));
  EXPECT_FALSE(there("shared/web01/old-flat.vmdk"));
  // Gone already: the task's failure is the answer; a path out of its datastore is not sent.
  EXPECT_FALSE(impl->remove_vmdk(u"datacenter-2", u"", u"[shared] web01/old.vmdk"));
  // Taken after the failed deletion above, which did reach the server, so that the next call can
  // be shown to add nothing.
  const size_t deletions = requests("DeleteVirtualDisk_Task ");
  EXPECT_FALSE(impl->remove_vmdk(u"datacenter-2", u"", u"[shared] web01/../../../x.vmdk"));
  EXPECT_EQ(requests("DeleteVirtualDisk_Task "), deletions);

  // A session without its service content asks nothing.
  fake->faults("RetrieveServiceContent fault RuntimeFault 1\n");
  // The fault is set before this second session opens, so it is this session that goes without its
  // content, while the fixture's own was opened earlier.
  vim_c bare(u"localhost", u"root", u"pw", fake->port, true);
  server_impl_double_c without(&bare);
  put("shared/web01/kept.vmdk", "k");
  EXPECT_FALSE(without.remove_vmdk(u"datacenter-2", u"", u"[shared] web01/kept.vmdk"));
  EXPECT_EQ(without.get_appliance_by_ip(u"10.0.0.5", false), u"");
  EXPECT_EQ(requests("DeleteVirtualDisk_Task "), deletions);
  // Zero in total, not a difference: nothing else in this test looks a machine up by address.
  EXPECT_EQ(requests("FindAllByIp "), 0u);
  EXPECT_TRUE(there("shared/web01/kept.vmdk"));
}

TEST_F(vmware_server_storage, datastores_made_changed_and_refused) {
  // The values stand in the order access mode, local name, remote host, remote path, type, user
  // and password, as the request checked below shows.
  esx_n::nas_settings_s nas{u"readWrite", u"nfs2", u"10.0.0.20", u"/export/b", u"NFS", u"", u""};
  const size_t before = fake->requests().size();
  // Types other than datastore_type_nas are refused before the host is even looked up; the log
  // does not grow by a single request.
  for (int32_t type : {0, 1, 3, -1}) EXPECT_FALSE(impl->create_datastore(u"esx-a.example", type, nas)) << type;
  EXPECT_EQ(fake->requests().size(), before);

  ASSERT_TRUE(impl->create_datastore(u"esx-a.example", esx_n::datastore_type_nas, nas));
  // The host name has been resolved to host-a's own datastore system. The log shows *** even for
  // the empty password sent here, so it tells nothing about a password's value.
  EXPECT_EQ(last("CreateNasDatastore "), "CreateNasDatastore _this=HostDatastoreSystem:datastoreSystem-host-a "
                                         "remoteHost=10.0.0.20 remotePath=/export/b localPath=nfs2 accessMode=readWrite "
                                         "type=\"NFS\" userName=\"\" password=\"***\"");
  esx_n::storage_s made;
  ASSERT_TRUE(impl->get_storage_by_name(u"esx-a.example", u"nfs2", made));
  EXPECT_EQ(made.type, u"NFS");

  EXPECT_TRUE(impl->refresh_datastore_storage_info(u"esx-a.example", u"nfs2"));
  EXPECT_EQ(last("RefreshDatastoreStorageInfo "), "RefreshDatastoreStorageInfo _this=Datastore:" + wstring_to_utf8(made.id));
  EXPECT_TRUE(impl->rename_datastore(u"esx-a.example", u"nfs2", u"nfs3"));
  esx_n::storage_s renamed;
  EXPECT_TRUE(impl->get_storage_by_name(u"esx-a.example", u"nfs3", renamed));
  // The same id under the new name shows that the datastore was renamed in place and not made
  // anew, so references by id stay valid.
  EXPECT_EQ(renamed.id, made.id);

  // A host that does not see the datastore: nothing renamed; nor to a name
  // that could not name paths.
  {
    trace_capture_c missing;
    EXPECT_FALSE(impl->rename_datastore(u"esx-b.example", u"at256", u"x"));
    EXPECT_TRUE(missing.holds("Not find storage for at256."));
  }
  // A "]" inside the name would end the bracket too early in a path such as "[name] folder/file".
  // The count of one after it is the earlier, accepted rename; neither refused one was sent.
  EXPECT_FALSE(impl->rename_datastore(u"esx-a.example", u"at256", u"a]b"));
  EXPECT_EQ(requests("RenameDatastore "), 1u);

  {
    // A password is never traced.
    nas.local_path = u"nfs4";
    nas.password = u"s3cret";
    trace_capture_c trace;
    EXPECT_TRUE(impl->create_datastore(u"esx-a.example", esx_n::datastore_type_nas, nas));
    EXPECT_FALSE(trace.holds("s3cret"));
    // This line proves that the settings were traced at all; without it, the missing password
    // could just mean that nothing was written.
    EXPECT_TRUE(trace.holds("User Name ."));
  }
  EXPECT_EQ(fake->requests().find("s3cret"), std::string::npos);

  EXPECT_TRUE(impl->destroy_datastore(u"esx-a.example", u"nfs3"));
  EXPECT_EQ(fake->inventory().find("nfs3"), std::string::npos);
  fake->faults("DestroyDatastore fault ResourceInUse 1\n");
  trace_capture_c refused;
  // Host-a does see at256, so the failure comes from the refused call and not from the look-up, as
  // the trace line confirms.
  EXPECT_FALSE(impl->destroy_datastore(u"esx-a.example", u"at256"));
  EXPECT_TRUE(refused.holds("call API DestroyDatastore failed!"));
}

TEST_F(vmware_server_storage, files_are_looked_for_level_by_level) {
  put("shared/root.txt", "r");
  put("shared/vm/sub/deep.vmdk", "d");
  // The path is walked one component at a time, and each folder is searched for the next name. For
  // vm/sub/deep.vmdk that is three searches; for vm/none/deep.vmdk the walk stops at the second,
  // since nothing can lie below a missing folder. Names are matched by case. A "..", a trailing
  // slash or a missing bracket is an error with no search at all.
  struct {
    const char16_t* path;
    esx_n::file_state_e state;
    std::vector<std::string> searches;  // folder and pattern of each, in order
  } cases[] = {
      {u"[shared] root.txt", esx_n::file_state_e::exists, {"\"[shared] \" matchPattern=root.txt"}},
      {u"[shared] vm/sub/deep.vmdk",
       esx_n::file_state_e::exists,
       {"\"[shared] \" matchPattern=vm", "\"[shared] vm/\" matchPattern=sub", "\"[shared] vm/sub/\" matchPattern=deep.vmdk"}},
      {u"[shared] vm/none/deep.vmdk",
       esx_n::file_state_e::absent,
       {"\"[shared] \" matchPattern=vm", "\"[shared] vm/\" matchPattern=none"}},
      {u"[shared] ROOT.txt", esx_n::file_state_e::absent, {"\"[shared] \" matchPattern=ROOT.txt"}},
      {u"[shared] vm/../root.txt", esx_n::file_state_e::error, {}},
      {u"[shared] vm/", esx_n::file_state_e::error, {}},
      {u"shared root.txt", esx_n::file_state_e::error, {}},
  };
  for (const auto& c : cases) {
    const std::string shown = wstring_to_utf8(c.path);
    const size_t from = fake->requests().size();
    EXPECT_EQ(impl->file_state(u"datastore-50", c.path), c.state) << shown;
    // The yes-or-no form folds "absent" and "error" into false. A caller who must tell a missing
    // file from a failed search needs file_state.
    EXPECT_EQ(impl->is_file_existed(u"datastore-50", c.path), c.state == esx_n::file_state_e::exists) << shown;
    const std::string sent = fake->requests().substr(from);
    // Each case asks twice.
    ASSERT_EQ(times_in(sent, "SearchDatastore_Task "), 2 * c.searches.size()) << shown;
    size_t at = 0;
    for (const std::string& s : c.searches) {
      // Searching on from the previous hit enforces the order of the searches. Once one is
      // missing, the position is npos and the ones after it fail as well.
      at = sent.find("SearchDatastore_Task _this=HostDatastoreBrowser:datastoreBrowser-datastore-50 datastorePath=" + s,
                     at);
      EXPECT_NE(at, std::string::npos) << shown << ": " << s;
    }
  }
  // A search that fails is no answer.
  fake->faults("SearchDatastore_Task task error busy 1\n");
  trace_capture_c trace;
  EXPECT_EQ(impl->file_state(u"datastore-50", u"[shared] root.txt"), esx_n::file_state_e::error);
  // The two spaces are right: the folder searched is "[shared] ", which itself ends in a space.
  EXPECT_TRUE(trace.holds("Search folder [shared]  failed. error is busy"));
}

TEST_F(vmware_server_storage, files_deleted_and_copied) {
  put("shared/vm/a.vmdk", "old");
  put("shared/vm/b.vmdk", "new content");
  {
    // Not there, its datastore named: done without a deletion.
    trace_capture_c trace;
    // A file already gone is what the caller wanted, so absence counts as success; the next case
    // shows that an unanswered search does not.
    EXPECT_TRUE(impl->delete_datastore_file(u"[shared] vm/none.vmdk", u"datastore-50"));
    EXPECT_TRUE(trace.holds("File [shared] vm/none.vmdk doesn't exist on storage datastore-50."));
  }
  EXPECT_EQ(requests("DeleteDatastoreFile_Task "), 0u);
  // Its presence not told: nothing deleted, a failure.
  fake->faults("SearchDatastore_Task fault RuntimeFault 1\n");
  EXPECT_FALSE(impl->delete_datastore_file(u"[shared] vm/a.vmdk", u"datastore-50"));
  EXPECT_EQ(requests("DeleteDatastoreFile_Task "), 0u);
  EXPECT_TRUE(there("shared/vm/a.vmdk"));
  // No datastore named: the deletion is sent, and its failed task is a failure.
  fake->faults("DeleteDatastoreFile_Task task error locked 1\n");
  {
    trace_capture_c trace;
    // With an empty datastore id there is nothing to search, so the request goes out unchecked and
    // the outcome rests on its task.
    EXPECT_FALSE(impl->delete_datastore_file(u"[shared] vm/a.vmdk", u""));
    EXPECT_TRUE(trace.holds("wait ns1__DeleteDatastoreFile_USCORETaskResponse delete file task failed!"));
  }
  EXPECT_EQ(requests("DeleteDatastoreFile_Task "), 1u);

  // The target exists with other content, so this covers overwriting: force=true replaces "old" by
  // "new content". The source stays, as is checked further down.
  EXPECT_TRUE(impl->copy_file_to_datastore(u"[shared] vm/b.vmdk", u"[shared] vm/a.vmdk"));
  EXPECT_EQ(last("CopyDatastoreFile_Task "), "CopyDatastoreFile_Task _this=FileManager:FileManager sourceName=[shared] "
                                             "vm/b.vmdk destinationName=[shared] vm/a.vmdk force=true");
  EXPECT_EQ(vsphere_n::read_text(file("shared/vm/a.vmdk")), "new content");

  {
    trace_capture_c trace;
    EXPECT_TRUE(impl->delete_datastore_file(u"[shared] vm/a.vmdk", u"datastore-50")) << trace.text();
  }
  EXPECT_FALSE(there("shared/vm/a.vmdk"));
  EXPECT_TRUE(there("shared/vm/b.vmdk"));
  // Paths that could leave their datastore are not sent.
  const size_t sent = fake->requests().size();
  // This path would lead back into the same datastore and is refused all the same, so a ".." is
  // enough whatever it resolves to. The copy after it has a good source, which shows that the
  // destination is checked too.
  EXPECT_FALSE(impl->delete_datastore_file(u"[shared] ../shared/vm/b.vmdk", u""));
  EXPECT_FALSE(impl->copy_file_to_datastore(u"[shared] vm/b.vmdk", u"[shared] vm/../../x"));
  EXPECT_EQ(fake->requests().size(), sent);
}

TEST_F(vmware_server_storage, host_ha_information) {
  // The platform type decides the unit of memory: type 1 gives MiB, type 2 the raw figure, and
  // type 5 leaves the field alone. The largest file loses a reserve that grows with its size: 256
  // GiB becomes 254, one byte more loses 4 GiB, 2048 GiB loses 16. On the "nfs" datastore the
  // reported 4 GiB is disregarded and INT64_MAX, no limit, is given.
  struct {
    int32_t type;
    const char16_t* host;
    const char16_t* datastore;
    int64_t free, max_file, memory;
    bool x64;
  } cases[] = {
      {1, u"host-a", u"datastore-51", gib, 254 * gib, 8192, true},
      {2, u"host-a", u"datastore-52", gib, 256 * gib + 1 - 4 * gib, 8589934592, true},
      {5, u"host-b", u"datastore-53", gib, 2048 * gib - 16 * gib, -7, false},
      {1, u"host-a", u"datastore-54", 10000 * 1048576LL, INT64_MAX, 8192, true},
      // Figures out of range: no room, no free space.
      {1, u"host-a", u"datastore-55", 0, 0, 8192, true},
  };
  for (const auto& c : cases) {
    const std::string shown = wstring_to_utf8(c.datastore);
    p2v_platform_info_s platform;
    platform.platform_type = c.type;
    platform.compute_resource = u"domain-s10";
    platform.host_system = c.host;
    platform.storage = c.datastore;
    platform.preferred_vm_name = u"web01";
    p2v::host_ha_info_s info;
    // A value no reading would produce, so that the type 5 case can show the field was not
    // written.
    info.memory_size = -7;
    ASSERT_TRUE(impl->host_ha_info(info, &platform, false)) << shown;
    EXPECT_EQ(info.platform, c.type) << shown;
    EXPECT_EQ(info.free_storage_size, c.free) << shown;
    EXPECT_EQ(info.max_file_size, c.max_file) << shown;
    EXPECT_EQ(info.memory_size, c.memory) << shown;
    EXPECT_EQ(info.x64os_support_available, c.x64) << shown;
    // Sixteen is the number of cores, not the 32 threads. The total memory below is in MiB for all
    // the types tried here, unlike memory_size.
    EXPECT_EQ(info.cpu_number, 16) << shown;
    EXPECT_EQ(info.total_memory_size, 131072) << shown;
    EXPECT_EQ(info.platform_version, "6.7.0.42") << shown;
    EXPECT_EQ(info.prefer_name_vm_identity, "[shared] web01/web01.vmx") << shown;
    if (std::u16string(c.host) == u"host-a") {
      // Only host-a is given networks. The size is asserted first, since the index 2 used next
      // needs three entries. Both id and name carry the network's name, not its "network-62" id.
      ASSERT_EQ(info.adapters.size(), 3u) << shown;
      EXPECT_EQ(info.adapters[2].adapter_id, u"Replication");
      EXPECT_EQ(info.adapters[2].adapter_name, u"Replication");
    }
  }
  // Skipped: nothing asked, nothing written.
  const size_t before = fake->requests().size();
  p2v_platform_info_s platform;
  platform.platform_type = 1;
  p2v::host_ha_info_s info;
  EXPECT_TRUE(impl->host_ha_info(info, &platform, true));
  EXPECT_TRUE(impl->host_ha_info(info, nullptr, false));
  EXPECT_EQ(fake->requests().size(), before);
  // Five is what a new info holds, so the platform type 1 was not written by either skipped call.
  EXPECT_EQ(info.platform, 5);
  // A missing id fails after what came before it.
  platform.compute_resource = u"domain-s10";
  platform.host_system = u"host-a";
  trace_capture_c trace;
  EXPECT_FALSE(impl->host_ha_info(info, &platform, false));
  EXPECT_TRUE(trace.holds("Storage ID is empty!"));
  EXPECT_TRUE(trace.holds("Get storage free size failed!"));
  // The core count was filled in before the storage id was missed. After a failure the structure
  // may therefore be partly written, and a caller cannot take it as untouched.
  EXPECT_EQ(info.cpu_number, 16);
}

TEST(vmware_ha_readers, reserves_and_long_mode) {
  struct {
    // The reserve is 2 GiB up to and including 256 GiB, 4 up to 512, 8 up to 1024 and 16 above, so
    // each bound is tried both exactly and one byte over. Results stop at 0: 2 GiB leaves nothing,
    // and INT64_MIN must not wrap round to a large positive size.
    int64_t reported, left;
  } sizes[] = {{256 * gib, 254 * gib}, {256 * gib + 1, 252 * gib + 1}, {512 * gib, 508 * gib},
               {512 * gib + 1, 504 * gib + 1}, {1024 * gib, 1016 * gib}, {1024 * gib + 1, 1008 * gib + 1},
               {INT64_MAX, INT64_MAX - 16 * gib}, {2 * gib, 0}, {gib, 0}, {INT64_MIN, 0}};
  for (const auto& s : sizes) EXPECT_EQ(esx_n::max_file_size_less_reserve(s.reported), s.left) << s.reported;

  struct {
    // Level -2147483647 is CPUID leaf 0x80000001 as a signed number, and the third character of
    // its edx text is bit 29, long mode. Other levels, or a leaf without edx, leave the current
    // answer as it was. Text too short to reach that bit counts as no, and of two such leaves the
    // later decides.
    std::vector<std::pair<int, const char*>> leaves;  // level, edx (null: none)
    bool current, x64;
  } cases[] = {
      {{{0, "0100:1001"}}, false, false},
      {{{0, "0100:1001"}}, true, true},
      {{{-2147483647, "0010:1100"}}, false, true},
      {{{-2147483647, "0000:1100"}}, true, false},
      {{{-2147483647, "001"}}, false, true},
      {{{-2147483647, "00"}}, true, false},
      {{{-2147483647, nullptr}}, true, true},
      {{{-2147483647, "0010"}, {-2147483647, "0000"}}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ns1__HostCpuIdInfo>> owned;
    std::vector<std::string> texts;
    // The leaves keep pointers to these strings, so the vector must not grow beyond its reserved
    // room; a reallocation would leave the earlier edx pointers dangling.
    texts.reserve(c.leaves.size());
    // The leading null entry makes every case also check that the reader passes over missing
    // elements.
    std::vector<ns1__HostCpuIdInfo*> features{nullptr};
    for (const auto& [level, edx] : c.leaves) {
      owned.push_back(std::make_unique<ns1__HostCpuIdInfo>());
      owned.back()->level = level;
      if (edx) {
        texts.emplace_back(edx);
        owned.back()->edx = &texts.back();
      }
      features.push_back(owned.back().get());
    }
    EXPECT_EQ(esx_n::x64_from_cpu_features(features, c.current), c.x64);
  }
}

}  // namespace
