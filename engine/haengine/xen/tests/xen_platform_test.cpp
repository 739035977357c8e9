// The Xen platform and its machine and snapshot objects against the
// simulated host: the slots' edge cases, the lists the management side
// browses, the connection's error, a platform's objects outliving it, and a
// replica machine's road through the unified interface alone.
#include "xen/xen_platform_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "xenapi_fixture.h"

namespace {

using namespace virtualization;
using namespace virtualization::unified_virtual;
using ha_test::xenapi_field;
using ha_test::xenapi_items;
using ha_test::xenapi_object;

// Widens character by character, which is right for ASCII text; the platform takes its password as
// UTF-16.
std::u16string pw() {
  const std::string narrow = ha_test::xenapi_password;
  return std::u16string(narrow.begin(), narrow.end());
}

const char* const sr_dir_uuid = "c0000000-0000-4000-8000-000000000001";

// A second host named as the first (the later one stays), an SR half used,
// the tools image in an ISO SR.
std::string platform_world() {
  // These objects join those of the default world. Three hosts then share two names, which is what
  // the list keyed by name is tested with. The half-used storage has 3 * 2^30 bytes, of which 1.5
  // * 2^30 are in use and 2 * 2^30 are allocated.
  return xenapi_object("host", "OpaqueRef:hostz", "b0000000-0000-4000-8000-00000000000z",
                       xenapi_field("name_label", "xen1")) +
         xenapi_object("host", "OpaqueRef:hostb", "b0000000-0000-4000-8000-00000000000b",
                       xenapi_field("name_label", "xen2")) +
         xenapi_object("SR", "OpaqueRef:half", "c0000000-0000-4000-8000-000000000005",
                       xenapi_field("name_label", "half") + xenapi_field("content_type", "user") +
                           xenapi_field("type", "nfs") + xenapi_field("shared", "1", "bool") +
                           xenapi_field("physical_size", "3221225472") +
                           xenapi_field("physical_utilisation", "1610612736") +
                           xenapi_field("virtual_allocation", "2147483648")) +
         xenapi_object("SR", "OpaqueRef:isos", "c0000000-0000-4000-8000-000000000006",
                       xenapi_field("name_label", "ISOs") + xenapi_field("content_type", "iso") +
                           xenapi_field("physical_size", "1073741824")) +
         xenapi_object("VDI", "OpaqueRef:tools", "d0000000-0000-4000-8000-0000000000a1",
                       xenapi_field("name_label", "xs-tools.iso") + xenapi_field("SR", "OpaqueRef:isos") +
                           xenapi_field("VBDs", "", "list"));
}

std::string unnamed_pool() {
  std::string w = ha_test::xenapi_world(platform_world());
  const std::string named = "<field name=\"name_label\">pool1</field>";
  // If the field were not in the world, find would give npos and replace would throw
  // std::out_of_range, so a change to the default world cannot silently leave the pool named.
  w.replace(w.find(named), named.size(), "<field name=\"name_label\"></field>");
  return w;
}

class xen_platform : public testing::Test {
 protected:
  // The platform logs in while it is constructed, so its error code already tells here whether a
  // test has a connection to work with.
  void SetUp() override { ASSERT_EQ(platform.get_error_code(), 0); }
  std::string log() const { return xen.requests(); }

  // Has to stand before the platform, whose initialiser reads xen.port. Destruction runs the other
  // way round, so the host is still there when the platform goes.
  ha_test::xenapi_fixture_c xen{{.world = ha_test::xenapi_world(platform_world())}};
  xen_platform_impl_c platform{u"127.0.0.1", u"root", pw(), xen.port, false};
};

TEST(xen_platform_sizes, format_size_mb) {
  const struct {
    int64_t mb;
    const char16_t* text;
  } cases[] = {{0, u"0MB"},         {1023, u"1023MB"},     {1024, u"1GB"},     {2047, u"1GB"},
               {1048575, u"1023GB"}, {1048576, u"1TB"},    {1572864, u"1.5TB"}, {2097152, u"2TB"},
               {1101004, u"1.05TB"}};
  // Megabytes and gigabytes are whole numbers cut down: 2047 MB is 1GB, 1048575 MB is 1023GB.
  // Terabytes are rounded to two decimals with trailing zeros dropped: 1101004 / 1048576 is
  // 1.0499992 and gives 1.05TB, 1572864 gives 1.5TB and 2097152 plain 2TB.
  for (const auto& c : cases) EXPECT_EQ(format_size_mb(c.mb), c.text) << c.mb;
}

TEST_F(xen_platform, machine_slots) {
  // get_vm hands over a new object that the caller owns, or null when the host does not know the
  // uuid.
  std::unique_ptr<virtual_machine_impl_c> none(platform.get_vm(u"e9ffffff-0000-4000-8000-000000000000"));
  EXPECT_EQ(none, nullptr);
  std::unique_ptr<virtual_machine_impl_c> web01(platform.get_vm(u"e0000000-0000-4000-8000-000000000001"));
  ASSERT_NE(web01, nullptr);
  EXPECT_EQ(web01->get_id(), u"e0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(web01->get_name(), u"web01");
  EXPECT_EQ(web01->get_free_disk_num(), 15);
  const auto props = web01->get_properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props.at(u"VM_NAME").wide, u"web01");

  // Neither attach_cdrom nor get_snapshot asks the host.
  const size_t before = log().size();
  EXPECT_TRUE(web01->attach_cdrom(u"any.iso"));
  // Unlike get_vm, get_snapshot makes an object for any uuid without a check, and the uuid serves
  // as its name. That the snapshot does not exist shows later, as an empty creation time.
  std::unique_ptr<snapshot_object_impl_c> snap(web01->get_snapshot(u"e9ffffff-0000-4000-8000-000000000000"));
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->get_name(), u"e9ffffff-0000-4000-8000-000000000000");
  EXPECT_EQ(log().size(), before);
  EXPECT_TRUE(snap->get_creation_time().empty());

  xen.faults("VM.snapshot error 1 OPERATION_NOT_ALLOWED\n");
  // The temporary unique_ptr frees the object should one come back after all.
  EXPECT_EQ(std::unique_ptr<snapshot_object_impl_c>(web01->create_snapshot({.name = u"x"})), nullptr);

  // Starts as true so that the check below proves is_alive wrote false to it. A machine that is
  // merely not alive is not reported as abnormal.
  bool abnormal = true;
  EXPECT_FALSE(web01->is_alive(&abnormal));
  EXPECT_FALSE(abnormal);
}

TEST_F(xen_platform, unknown_machine_and_multi_disks) {
  // The host system is a single blank, which is also the id that get_obj_list gives the pool.
  std::unique_ptr<virtual_machine_impl_c> made(platform.create_vm({.name = u"multi", .host_system = u" "}));
  ASSERT_NE(made, nullptr);
  std::unique_ptr<virtual_object_impl_c> d1(
      platform.create_disk({.disk_name = u"d1", .storage = u"c0000000-0000-4000-8000-000000000001", .size_mb = 1}));
  ASSERT_NE(d1, nullptr);
  // Keys in order: d1's uuid, whatever the host drew, sorts before this one.
  const std::u16string bad = u"ffffffff-ffff-4fff-bfff-ffffffffffff";
  ASSERT_LT(d1->get_id(), bad);
  // The walk follows the keys, so d1 is attached before the unknown disk fails. The result is
  // false, yet d1 stays attached: nothing already done is taken back. The assertion on the key
  // order above is what makes this outcome certain.
  EXPECT_FALSE(made->attach_multi_disks({{d1->get_id(), true}, {bad, true}}));
  std::vector<std::u16string> disks;
  made->disk_images(disks);
  EXPECT_EQ(disks, std::vector<std::u16string>{d1->get_id()});
  EXPECT_TRUE(made->attach_multi_disks({}));

  // get_disk does not check the uuid either: the object exists, and an operation on it is what
  // fails.
  std::unique_ptr<virtual_object_impl_c> not_there(platform.get_disk(bad));
  ASSERT_NE(not_there, nullptr);
  EXPECT_EQ(not_there->get_id(), bad);
  const size_t before = log().size();
  // Here the order is that of the list. The unknown disk comes first, so d1 is not reached and the
  // log shows no VBD.destroy.
  EXPECT_FALSE(made->detach_multi_disks({not_there.get(), d1.get()}));
  made->disk_images(disks);
  EXPECT_EQ(disks.size(), 1u) << "the walk stopped at the first failure";
  const std::string after = log().substr(before);
  EXPECT_EQ(after.find("VBD.destroy"), std::string::npos);
  EXPECT_TRUE(made->detach_multi_disks({d1.get()}));
  EXPECT_TRUE(made->detach_multi_disks({}));

  std::unique_ptr<virtual_machine_impl_c> unknown(platform.get_appliance_by_ip(u"10.9.9.9"));
  EXPECT_EQ(unknown, nullptr);
}

TEST_F(xen_platform, unknown_uuid_answers) {
  std::unique_ptr<virtual_machine_impl_c> web01(platform.get_vm(u"e0000000-0000-4000-8000-000000000001"));
  ASSERT_NE(web01, nullptr);
  // A machine destroyed on the host: its object stays its owner's and fails.
  std::unique_ptr<virtual_machine_impl_c> gone(platform.create_vm({.name = u"gone", .host_system = u" "}));
  ASSERT_NE(gone, nullptr);
  ASSERT_TRUE(gone->destroy());
  // The map keeps its one key for a machine that is gone; just the value is empty.
  const auto props = gone->get_properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_TRUE(props.at(u"VM_NAME").wide.empty());
  // The fallback answers differ by method: 0 free disks, -1 cores, and true for disconnecting from
  // the networks, as there is nothing left to disconnect.
  EXPECT_EQ(gone->get_free_disk_num(), 0);
  EXPECT_EQ(gone->get_cpu_core(), -1);
  EXPECT_TRUE(gone->disconnect_from_all_virtual_networks());
  EXPECT_FALSE(gone->is_running());

  // Each call of get_last_error shows the newest failure in the same member.
  const std::u16string& text = gone->get_last_error();
  EXPECT_NE(text.find(u"UUID_INVALID"), std::u16string::npos);
  EXPECT_FALSE(web01->set_cpu_core(0));
  // Called for its effect, which is to refresh the member behind text. The failure was raised
  // through web01 and shows through gone, so objects of one platform share the last error.
  gone->get_last_error();
  EXPECT_NE(text.find(u"VALUE_NOT_SUPPORTED"), std::u16string::npos) << "the same member, the newer text";
  // Asking for a network that already exists succeeds and gives the uuid of the existing one.
  std::unique_ptr<virtual_object_impl_c> net(platform.create_internal_virtual_network(u"Pool-wide network", u""));
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->get_name().empty()) << "even for a network that existed";
  EXPECT_EQ(net->get_id(), u"a1000000-0000-4000-8000-000000000001");
  EXPECT_FALSE(platform.is_vm_registered(u"e9ffffff-0000-4000-8000-000000000000"));
  EXPECT_TRUE(platform.is_file_existed(u"e0000000-0000-4000-8000-000000000001", u"", false));
  // is_existed picks its lookup by the kind of the object, so an object built by hand from a uuid
  // and a kind is enough to ask with.
  p2v_object_impl_c snapshot_kind(u"e1000000-0000-4000-8000-000000000001", object_snapshot, u"");
  EXPECT_TRUE(platform.is_existed(&snapshot_kind));
  p2v_object_impl_c disk_kind(u"d9ffffff-0000-4000-8000-000000000000", object_disk, u"");
  EXPECT_FALSE(platform.is_existed(&disk_kind));
}

bool flag_of(const property_value& v) {
  // The copy lets as_bool run on an entry reached through a const reference and leaves the tree as
  // it was.
  property_value copy = v;
  return copy.as_bool();
}

TEST_F(xen_platform, pool_hosts_and_storage_lists) {
  object_property_tree tree;
  // Kind 2 is browsed in two steps: an empty parent gives the pool, and the pool's id, a blank,
  // gives its hosts. Kind 3 lists the storage whatever the parent is. Kinds 0 and 1 are refused
  // and add nothing to the tree.
  ASSERT_TRUE(platform.get_obj_list(2, u"", tree));
  ASSERT_EQ(tree.size(), 1u);
  const auto& pool = tree.at(u"pool1");
  EXPECT_EQ(pool.at(u"name").wide, u"pool1");
  EXPECT_EQ(pool.at(u"type").wide, u"xen_pool");
  EXPECT_EQ(pool.at(u"id").wide, u" ");
  EXPECT_TRUE(flag_of(pool.at(u"has_child")));

  tree.clear();
  ASSERT_TRUE(platform.get_obj_list(2, u" ", tree));
  // The world has three hosts, but the tree is keyed by name, so the two called xen1 share one
  // entry.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at(u"xen1").at(u"type").wide, u"xen_host");
  EXPECT_EQ(tree.at(u"xen1").at(u"id").wide, u"b0000000-0000-4000-8000-00000000000z") << "the later entry stays";
  EXPECT_FALSE(flag_of(tree.at(u"xen2").at(u"has_child")));

  tree.clear();
  EXPECT_FALSE(platform.get_obj_list(1, u"", tree));
  EXPECT_FALSE(platform.get_obj_list(0, u"", tree));
  EXPECT_TRUE(tree.empty());

  ASSERT_TRUE(platform.get_obj_list(3, u"ignored", tree));
  const auto& half = tree.at(u"half");
  // 1610612736 of 3221225472 bytes is 50 percent. The amount in use is 1536 MB, and format_size_mb
  // cuts that down to 1GB.
  EXPECT_EQ(half.at(u"Usage").wide, u"50%(1GB)");
  EXPECT_EQ(half.at(u"Size").wide, u"3GB");
  EXPECT_EQ(half.at(u"Virtual_allocation").wide, u"2GB");
  EXPECT_EQ(half.at(u"Type").wide, u"nfs");
  EXPECT_TRUE(flag_of(half.at(u"Shared")));
  EXPECT_EQ(tree.count(u"ISOs"), 0u);

  // Through the interface's slot: the entries as objects.
  std::vector<virtual_object_impl_c*> out;
  EXPECT_EQ(platform.get_obj_list(2, u"", out, u""), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->get_name(), u"pool1");
  EXPECT_EQ(out[0]->get_id(), u" ");
  // The list hands its objects over as raw pointers, so the caller has to delete them.
  for (auto* o : out) delete o;
  EXPECT_EQ(platform.get_obj_list(1, u"", out, u""), -1);
}

TEST(xen_platform_pool, a_host_without_a_pool_name_lists_its_hosts) {
  ha_test::xenapi_fixture_c xen{{.world = unnamed_pool()}};
  xen_platform_impl_c platform(u"127.0.0.1", u"root", pw(), xen.port, false);
  object_property_tree tree;
  // With no pool name to show, the step of the pool is left out and an empty parent gives the
  // hosts at once.
  ASSERT_TRUE(platform.get_obj_list(2, u"", tree));
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at(u"xen2").at(u"type").wide, u"xen_host");
}

TEST(xen_platform_login, connection_errors_and_the_password) {
  // An unusual text, so that finding it in the error, the trace or the request log cannot be
  // chance.
  const std::u16string secret = u"not-the-password-4711";
  ha_test::xenapi_fixture_c xen{{}};
  {
    // Opened before the platform is made, because the log-in happens in the constructor.
    trace_capture_c trace;
    xen_platform_impl_c refused(u"127.0.0.1", u"root", secret, xen.port, false);
    // 2 stands for a host that answered and refused the log-in, 1 further down for a host that
    // could not be reached.
    EXPECT_EQ(refused.get_error_code(), 2);
    EXPECT_EQ(refused.get_last_error().find(secret), std::u16string::npos);
    EXPECT_NE(refused.get_last_error().find(u"SESSION_AUTHENTICATION_FAILED"), std::u16string::npos);
    EXPECT_EQ(trace.text().find("not-the-password-4711"), std::string::npos);
  }
  EXPECT_EQ(xen.requests().find("not-the-password-4711"), std::string::npos);
  xen_platform_impl_c good(u"127.0.0.1", u"root", pw(), xen.port, false);
  EXPECT_EQ(good.get_error_code(), 0);
  const uint16_t port = xen.port;
  xen.stop();
  EXPECT_TRUE(good.get_vm(u"e0000000-0000-4000-8000-000000000001") == nullptr);
  EXPECT_EQ(good.get_error_code(), 0) << "a log-in that succeeded stays the answer";
  xen_platform_impl_c unreachable(u"127.0.0.1", u"root", pw(), port, false);
  EXPECT_EQ(unreachable.get_error_code(), 1);
}

TEST(xen_platform_life, objects_outliving_their_platform_answer_their_failure) {
  ha_test::xenapi_fixture_c xen{{}};
  std::unique_ptr<virtual_machine_impl_c> web01;
  std::unique_ptr<snapshot_object_impl_c> snap;
  {
    xen_platform_impl_c platform(u"127.0.0.1", u"root", pw(), xen.port, false);
    web01.reset(platform.get_vm(u"e0000000-0000-4000-8000-000000000001"));
    ASSERT_NE(web01, nullptr);
    snap.reset(web01->get_snapshot(u"e1000000-0000-4000-8000-000000000001"));
    // Read while the platform lives, which shows that the empty answer further down comes from the
    // platform's end and not from an unknown snapshot.
    EXPECT_EQ(snap->get_creation_time(), u"20270101T10:00:00Z");
  }
  // Taken after the block has ended, so that a request made by the platform's own log-out is not
  // counted against the objects.
  const size_t before = xen.requests().size();
  trace_capture_c trace;
  EXPECT_TRUE(web01->get_name().empty());
  EXPECT_FALSE(web01->power_on());
  EXPECT_EQ(web01->get_cpu_core(), -1);
  EXPECT_TRUE(snap->get_creation_time().empty());
  // The entry put in beforehand shows that a failed read empties the list instead of leaving old
  // names in it.
  std::vector<std::u16string> disks{u"x"};
  snap->disk_images(disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(xen.requests().size(), before) << "nothing reaches the host after the log-out";
  EXPECT_NE(trace.text().find("the Xen platform that made this object is gone"), std::string::npos);
}

std::set<std::string> refs_of(const std::string& world) {
  std::set<std::string> out;
  static const std::regex ref("ref=\"([^\"]+)\"");
  // Group 1 is the text between the quotes. The iterator points into world, which therefore has to
  // stay alive and unchanged during the loop.
  for (std::sregex_iterator it(world.begin(), world.end(), ref), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code form a directory that cannot be opened gives an empty set instead of an
  // exception, so an empty result alone does not prove that the directory exists.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(xen_platform_road, a_replica_machine_through_the_unified_interface) {
  ha_test::xenapi_fixture_c xen{{.world = ha_test::xenapi_world(platform_world())}};
  virtual_platform_makers_c makers;
  add_xen_platform(makers);
  // env keeps a plain pointer to makers, so makers is declared first and outlives both env and the
  // scope that installs it.
  virtual_platform_env_s env;
  env.makers = &makers;
  virtual_platform_env_scope_c installed(env);
  virtual_platform_conn_s conn;
  conn.server = u"127.0.0.1";
  conn.user = u"root";
  conn.password = pw();
  conn.port = xen.port;
  uni_virtual_platform_c platform(CreateVirtualPlatform(platform_xen, conn));
  ASSERT_TRUE(platform.is_valid());
  ASSERT_EQ(platform.get_platform_type(), platform_xen);
  // What the host offers, for the host and storage the settings name.
  p2v_platform_info_s settings;
  settings.resource_pool = u"b0000000-0000-4000-8000-000000000001";
  settings.storage = u"c0000000-0000-4000-8000-000000000001";
  p2v::host_ha_info_s offered;
  ASSERT_TRUE(platform.host_ha_info(offered, settings));
  EXPECT_EQ(offered.cpu_number, 2);
  // Megabytes here, bytes on the host: 17179869184 / 1048576 is 16384, and the 8589934592 free
  // bytes give 8192.
  EXPECT_EQ(offered.total_memory_size, 16384);
  EXPECT_EQ(offered.memory_size, 8192);
  // Taken before anything is made; the last check of the test compares with it to prove that no
  // object is left on the host.
  const std::set<std::string> at_start = refs_of(xen.world());
  const std::string sr_dir = xen.root + "/xenapi/sr/" + sr_dir_uuid;

  uni_virtual_machine_c vm = platform.create_vm({.name = u"replica-7", .host_system = u" "});
  ASSERT_TRUE(vm.is_valid());
  EXPECT_NE(xen.world().find(">replica-7<"), std::string::npos);
  std::vector<uni_virtual_platform_c::object_c> disks;
  for (const char16_t* name : {u"sys", u"data"}) {
    disks.push_back(platform.create_disk({.disk_name = name, .storage = std::u16string(u"c0000000-0000-4000-8000-000000000001"), .size_mb = 1}));
    ASSERT_NE(disks.back().get(), nullptr);
    EXPECT_TRUE(files_in(sr_dir).count(narrow(disks.back().get()->get_id())));
  }
  for (auto& d : disks) ASSERT_TRUE(vm.attach_disk(d, false));
  std::vector<std::u16string> images;
  vm.disk_images(images);
  EXPECT_EQ(images, (std::vector<std::u16string>{disks[0].get()->get_id(), disks[1].get()->get_id()}));

  std::vector<uni_virtual_platform_c::object_c> networks = platform.get_virtual_networks(u"");
  ASSERT_FALSE(networks.empty());
  ASSERT_TRUE(vm.get()->connect_to_virtual_network(networks[0].get(), {}));
  ASSERT_TRUE(vm.get()->attach_integration_tools_cdrom());
  EXPECT_NE(xen.requests().find("VDI=OpaqueRef:tools"), std::string::npos);
  ASSERT_TRUE(vm.power_on());
  EXPECT_TRUE(vm.is_running());

  const std::string first_file = sr_dir + "/" + narrow(disks[0].get()->get_id());
  // Opening with in and out does not truncate, so the first six bytes change and the rest of the
  // disk stays. The temporary stream closes at the end of the statement, which puts the bytes in
  // the file before the snapshot is taken.
  std::ofstream(first_file, std::ios::binary | std::ios::in | std::ios::out) << "before";
  uni_vm_snapshot_c snap = vm.create_snapshot({.name = u"before"});
  ASSERT_TRUE(snap.is_valid());
  EXPECT_EQ(files_in(sr_dir).size(), 4u) << "the snapshot holds copies of both disks";
  std::ofstream(first_file, std::ios::binary | std::ios::in | std::ios::out) << "after!";

  ASSERT_TRUE(vm.revert_to_snapshot(snap, false));
  vm.disk_images(images);
  ASSERT_EQ(images.size(), 2u);
  // The revert gives the machine new disks with new uuids. The objects in disks name the old ones
  // from here on, so the clean-up below works from images.
  EXPECT_NE(images[0], disks[0].get()->get_id());
  EXPECT_EQ(ha_test::xenapi_n::read_text(sr_dir + "/" + narrow(images[0])).substr(0, 6), "before");
  ASSERT_TRUE(vm.power_on());
  ASSERT_TRUE(vm.power_off(false, false));
  EXPECT_FALSE(vm.is_running());

  EXPECT_TRUE(vm.detach_all_cdroms());
  EXPECT_TRUE(vm.disconnect_from_all_virtual_networks());
  for (const std::u16string& id : images) {
    uni_virtual_platform_c::object_c disk = platform.get_disk(id);
    // Detached before it is destroyed, as the host refuses to destroy a disk that is still
    // attached.
    ASSERT_TRUE(vm.detach_disk(disk));
    ASSERT_TRUE(platform.destroy_disk(disk, {}));
    EXPECT_FALSE(files_in(sr_dir).count(narrow(id)));
  }
  ASSERT_TRUE(vm.destroy_snapshot(snap, false));
  ASSERT_TRUE(vm.destroy());
  // Two disks were destroyed by uuid and the copies went with the snapshot, so an empty directory
  // also shows that the disks from before the revert are gone.
  EXPECT_TRUE(files_in(sr_dir).empty());
  EXPECT_EQ(refs_of(xen.world()), at_start);
}

}  // namespace
