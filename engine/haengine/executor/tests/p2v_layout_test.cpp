// The bare-metal restore's documents read back as they were written, the
// readers' name rules, and the host-information and layout commands.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

#include "executor/p2v_layout_xml.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controller.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "disk_image_fixture.h"
#include "host_root_fixture.h"
#include "system_wrappers/vds.h"
#include "mtk/mix.h"
#include "service/replicators_repository.h"
#include "transport/z_command.h"
#include "utl/message_store.h"
#include "utl/xml_tree.h"

namespace {

using namespace bmr;

// A record whose every carried field differs from its default.
p2v::p2v_disks_info full_record() {
  // A field that the writer or the reader dropped would come back as its default, so values here
  // must stay different from the defaults or the byte comparison would pass by mistake. The
  // mapping and command tests start from this record too and change what they need.
  p2v::p2v_disks_info info;
  info._sync_type = 2;
  info._sync_status = 3;
  info._vdisk_map[1] = u"disk one";
  info._root_directories_in_sceanrio = {u"C:\\data"};
  p2v::vsystem_info& s = info._vsys_info;
  s.full_sync = true;
  s.sys_vol_path = u"\\\\?\\Volume{sys}\\";
  s.install_dir = u"C:\\Windows";
  s.os = 12;
  s.os_boot_type = 1;
  s.hal = 5;
  s.is_x86 = false;
  s.engine_port = 25000;
  // The letter outside ASCII makes the name pass through a real UTF-16 to UTF-8 conversion and
  // back.
  s.host_name = u"wëb01";
  s.is_vm_running = true;
  p2v::vdisk_info d;
  d.disk_no = 3;
  d.is_dynamic = true;
  d.disk_part_type = 1;
  // This is 2 to the power of 41, or 2 TiB, so a size cut to 32 bits on its way through the text
  // would read back as 0.
  d.disk_size = 0x20000000000ll;
  d.cylinders = 261;
  d.tracks_per_cylinder = 255;
  d.sectors_per_track = 63;
  d.bytes_per_sector = 4096;
  // The length 4 is given because the literal holds a zero byte at its third place; without it the
  // string would end after two bytes. 4 + 508 makes the 512 bytes of a sector.
  d.mbr = std::string("\x33\xc0\x00\xff", 4) + std::string(508, 'x');
  d.partition = std::string(48 + 144, '\x01');
  d.signature = u"0a0b0c0d";
  d.new_signature = u"01020304";
  d.disk_id = u"{disk}";
  d.adapter_name = u"ahci";
  d.device_path = u"\\\\?\\scsi#disk";
  d.friend_name = u"Disk";
  d.name = u"\\\\?\\PhysicalDrive3";
  d.address = u"Port0";
  d.gpt_guid = u"{gpt}";
  // The top bit is set, so the stored number is negative and the text form has to keep the sign.
  // The volume's fs_flags does the same below.
  d.signature_in_number = int32_t(0xF0E0D0C0u);
  d.flag = 7;
  d.media_type = 12;
  d.device_type = 7;
  d.partition_style = 2;
  d.bus_type = 11;
  d.health = 1;
  d.status = 1;
  p2v::vvolume_info v;
  v.is_protected = v.is_boot = v.is_system = v.is_pagefile = v.is_dynamic = true;
  v.cluster_size = 4096;
  v.volume_size = 1ll << 40;
  v.driver_letter = u'C';
  v.name = u"\\\\?\\Volume{1}\\";
  v.guid = u"{1}";
  v.dos_device_name = u"\\Device\\HarddiskVolume1";
  v.new_guid = u"{new}";
  v.label = u"System";
  v.fs_type = 4;
  v.mount_points = {u"C:\\mnt\\a", u"C:\\mnt\\b"};
  v.mount_points_located_on = {u"D:\\"};
  v.offset = 1 << 20;
  v.is_fs_valid = false;
  v.is_accessible = false;
  v.cur_free_size = 12345;
  v.total_allocation_units = 99;
  v.available_allocation_units = 9;
  v.allocation_unit_size = 4096;
  v.vol_flags = 3;
  v.fs_flags = int32_t(0x80000000u);
  // The extent below refers to its volume by this value, not by the volume's name, so the two must
  // be changed together.
  v.vds_guid = u"{vds1}";
  v.health = 2;
  v.status = 3;
  v.volume_type = 11;
  d.volume_info.push_back(v);
  p2v::disk_extent_info e;
  e.disk_id = u"{disk}";
  e.volume_id = u"{vds1}";
  e.plex_id = u"{plex}";
  e.type = 4;
  e.offset = 1 << 20;
  e.size = 100 << 20;
  e.member_idx = 1;
  e.valid_parition = true;
  e.partition_style = 1;
  e.partition_flags = 2;
  e.partition_number = 1;
  e.partition_offset = 1 << 20;
  e.partition_size = 100 << 20;
  e.mbr_partition_type = 7;
  e.mbr_boot_indicator = true;
  e.mbr_recognized_partition = true;
  e.mbr_hidden_sectors = 2048;
  e.gpt_partition_type = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
  e.gpt_partition_guid = u"{pg}";
  // With the highest and the lowest of 64 bits set, a detour through 32 bits or through a
  // floating-point number would lose one of them.
  e.gpt_attributes = int64_t(0x8000000000000001ull);
  e.gpt_name = u"EFI system partition";
  d.extent_info.push_back(e);
  p2v::disk_partition_info p;
  p.disk_id = u"{disk}";
  p.partition_style = 1;
  p.partition_flags = 1;
  p.partition_number = 2;
  p.partition_offset = 1 << 20;
  p.partition_size = 100 << 20;
  p.mbr_partition_type = 7;
  p.mbr_boot_indicator = true;
  p.mbr_recognized_partition = true;
  p.mbr_hidden_sectors = 63;
  p.gpt_attributes = 1;
  p.gpt_partition_id = u"{pid}";
  p.gpt_partition_type = u"{ptype}";
  p.gpt_partition_name = u"Basic data";
  d.partition_info.push_back(p);
  s.disks.push_back(d);
  return info;
}

// Turns a record into its serialized bytes, so that two records can be compared in one expectation
// without naming their fields. A field that serialize() leaves out is not covered by such a
// comparison.
std::string bytes_of(const p2v::record_s& r) {
  std::string out;
  r.serialize(out, nullptr);
  return out;
}

// Writes the record as a complete document. The snapshot argument is a restore point's
// instance_id, and an empty one selects none. The root is made first because the saver fills an
// element while render() takes the whole document; the pointer is still used after doc has
// received it.
std::string written(const p2v::p2v_disks_info& info, const std::u16string& snapshot) {
  auto* root = new xml_item_c("disks_info");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  doc.set_encoding("UTF-8");
  p2v_layout_xml::save_p2v_disk_info(root, info, snapshot);
  return p2v_layout_xml::render(doc);
}

// The counterpart of written(). False means that the text did not parse, that it has no root, or
// that the reader refused the content; the root is tested before the reader is given it.
bool read_text(const std::string& text, p2v::p2v_disks_info& info, std::u16string& snapshot) {
  xml_tree_c doc;
  if (!doc.load_from_str(text.c_str()) || !doc.root()) return false;
  return p2v_layout_xml::read_p2v_disk_info(doc.root(), info, snapshot);
}

// The record goes out through written() and comes back through read_text(). The restore point is
// asked for by its id, snap-1, and the reader hands back its name, "before the patch".
TEST(p2v_layout_doc, ADiskInformationRecordReadsBackEqual) {
  p2v::p2v_disks_info info = full_record();
  p2v::snapshot_s snap;
  snap.instance_id = u"snap-1";
  snap.name = u"before the patch";
  snap._vdisks = info._vsys_info.disks;
  // The restore point's disk is a copy of the system's disk 3, renumbered to 9, so a reader that
  // mixed up the two lists would be noticed.
  snap._vdisks[0].disk_no = 9;
  info._sn_records.push_back(snap);
  const std::string text = written(info, u"snap-1");
  p2v::p2v_disks_info back;
  std::u16string snapshot;
  ASSERT_TRUE(read_text(text, back, snapshot)) << text;
  EXPECT_EQ(snapshot, u"before the patch");
  ASSERT_EQ(back._vsys_info.disks.size(), 1u);
  // Every record kind byte for byte: the system, the disk with its volume,
  // extent and partition.
  p2v::vsystem_info a = info._vsys_info, b = back._vsys_info;
  // The volume, extent and partition are compared one by one after the system, so a failure shows
  // which kind of record differs.
  EXPECT_EQ(bytes_of(a), bytes_of(b));
  EXPECT_EQ(bytes_of(info._vsys_info.disks[0].volume_info[0]), bytes_of(back._vsys_info.disks[0].volume_info[0]));
  EXPECT_EQ(bytes_of(info._vsys_info.disks[0].extent_info[0]), bytes_of(back._vsys_info.disks[0].extent_info[0]));
  EXPECT_EQ(bytes_of(info._vsys_info.disks[0].partition_info[0]), bytes_of(back._vsys_info.disks[0].partition_info[0]));
  // These bytes include 0x00 and 0xFF, which XML text cannot carry as they are. The comparison
  // covers the full length and does not stop at the zero byte.
  EXPECT_EQ(back._vsys_info.disks[0].mbr, info._vsys_info.disks[0].mbr);
  ASSERT_EQ(back._sn_records.size(), 1u);
  ASSERT_EQ(back._sn_records[0]._vdisks.size(), 1u);
  EXPECT_EQ(back._sn_records[0]._vdisks[0].disk_no, 9);
  // Written but not read back: the disk indexes.
  EXPECT_NE(written(full_record(), u"").find("disks_info version=\"16504\" sync_type=\"2\" sync_status=\"3\""),
            std::string::npos);
}

TEST(p2v_layout_doc, TheReadersNameRules) {
  // Each oddity in this text checks one rule. DISK_INFO in capitals still counts as a disk,
  // Volume_Info is passed over so that volume y alone remains, and moint_points is found although
  // it sits inside another element. Disk 5 belongs to the restore point and must not join the
  // system's disks.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<disks_info><system_info os_boot_type=\"1\"/>"
      "<DISK_INFO disk_no=\"4\"><Volume_Info name=\"x\"/><volume_info name=\"y\"><a><moint_points moint_points=\"C:\\m\"/></a></volume_info></DISK_INFO>"
      "<snapshot_record><disk_info disk_no=\"5\"/></snapshot_record></disks_info>";
  p2v::p2v_disks_info info;
  // Filled beforehand so that the later check for an empty name proves that the reader clears it,
  // and not merely that it left it alone.
  std::u16string snapshot = u"stale";
  ASSERT_TRUE(read_text(text, info, snapshot));
  ASSERT_EQ(info._vsys_info.disks.size(), 1u);
  EXPECT_EQ(info._vsys_info.disks[0].disk_no, 4);
  ASSERT_EQ(info._vsys_info.disks[0].volume_info.size(), 1u);
  EXPECT_EQ(info._vsys_info.disks[0].volume_info[0].name, u"y");
  EXPECT_EQ(info._vsys_info.disks[0].volume_info[0].mount_points, std::vector<std::u16string>{u"C:\\m"});
  EXPECT_TRUE(snapshot.empty());  // a snapshot record without an id
  ASSERT_EQ(info._sn_records.size(), 1u);
  EXPECT_TRUE(info._sn_records[0].name.empty());
  // No system part, or no root: nothing.
  p2v::p2v_disks_info none;
  EXPECT_FALSE(read_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" "<disks_info><disk_info/></disks_info>", none, snapshot));
  EXPECT_FALSE(read_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" "<other/>", none, snapshot));
  EXPECT_TRUE(read_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" "<disks_info><system_info/></disks_info>", none, snapshot));
  EXPECT_TRUE(none._vsys_info.disks.empty());
  // Sizes are numbers or nothing: "12abc" and "-" read as 0.
  p2v::p2v_disks_info odd;
  ASSERT_TRUE(read_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" "<disks_info><system_info/><disk_info disk_size=\"12abc\" disk_no=\"-\"/></disks_info>", odd,
                        snapshot));
  EXPECT_EQ(odd._vsys_info.disks[0].disk_size, 0);
  EXPECT_EQ(odd._vsys_info.disks[0].disk_no, 0);
}

// Supplies the constructor arguments and overrides nothing, so the tests work on the controller's
// own members. A test of the round trip needs two of them: one that is written out, and a fresh
// one that can only get its values from the document.
class probe_c : public p2v_bmr_restore_controller {
 public:
  probe_c() : p2v_bmr_restore_controller("7", "7", "1", nullptr) {}
};

// Builds a plan for two disks by hand, saves it, and reads it into a second controller. Disk 40
// has partitions and disk 41 has free space alone, which takes a different form in the document.
TEST(p2v_layout_doc, TheMappingDocumentCarriesThePlanBack) {
  p2v::p2v_disks_info source;
  source._vsys_info.disks.push_back(full_record()._vsys_info.disks[0]);
  source._vsys_info.disks[0].is_dynamic = false;
  p2v::p2v_disks_info local;
  probe_c c;
  dest_disk_layout_s plan;
  plan.is_mbr = false;
  plan.has_system_volume = plan.has_boot_volume = true;
  // A partition of 100 MiB and a free entry of 5 MiB; free_space on the next line repeats the size
  // of the free entry.
  plan.partitions = {{0, 0, 100 << 20, -1, pt_efi}, {0, 0, 5 << 20, -1, pt_free}};
  plan.free_space = 5 << 20;
  // The keys 40 and 41 cannot be taken for the positions 0 and 1, so finding the plans under them
  // again shows that the disk number itself was carried.
  c._layout_mapping[40] = plan;
  dest_disk_layout_s empty;
  empty.free_space = 77;
  c._layout_mapping[41] = empty;
  const std::string text = p2v_layout_xml::save_disk_layout_mapping(c, source, local, nullptr, false);
  EXPECT_NE(text.find("has_exact_match=\"False\""), std::string::npos) << text;
  xml_tree_c doc;
  ASSERT_TRUE(doc.load_from_str(text.c_str()));
  probe_c back;
  // The reader can hand out a node through this pointer. The argument is optional: the next test
  // passes null and still expects success.
  xml_item_c* node = nullptr;
  ASSERT_TRUE(p2v_layout_xml::read_layout_mapping(doc.root(), back, &node));
  EXPECT_FALSE(back._has_exact_match);
  // The count comes before the look-ups because operator[] adds an empty plan for a key that is
  // absent. With a wrong key the partition count below would then be 0 and stop the test.
  ASSERT_EQ(back._layout_mapping.size(), 2u);
  const dest_disk_layout_s& p40 = back._layout_mapping[40];
  EXPECT_FALSE(p40.is_mbr);
  EXPECT_TRUE(p40.has_system_volume);
  ASSERT_EQ(p40.partitions.size(), 2u);
  EXPECT_EQ(p40.partitions[0].partition_type, pt_efi);
  EXPECT_EQ(p40.partitions[0].partition_size, uint64_t(100 << 20));
  EXPECT_EQ(p40.partitions[1].partition_type, pt_free);
  // The disk without plans: one free entry of its free bytes, no free space left.
  const dest_disk_layout_s& p41 = back._layout_mapping[41];
  ASSERT_EQ(p41.partitions.size(), 1u);
  EXPECT_EQ(p41.partitions[0].partition_type, pt_free);
  EXPECT_EQ(p41.partitions[0].partition_size, 77u);
  EXPECT_EQ(p41.free_space, 0u);
  ASSERT_EQ(back._master_disks.size(), 1u);
  // The source extent holds {vds1}, yet the master partition carries the volume's name, so the
  // reference has been resolved through the volume whose vds_guid matches.
  EXPECT_EQ(back._master_disks[0].partitions[0].volume_id, u"\\\\?\\Volume{1}\\");
  // An absent mapping and an entry without content both count as no exact match.
  EXPECT_TRUE(back._exact_mapping.empty() || back._exact_mapping.begin()->second.empty());
}

// Reads a handwritten document to settle what wins when entries repeat, lack an index or lack
// their section.
TEST(p2v_layout_doc, LockedDisksAndMissingSections) {
  const char* doc_text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<disk_layout_mapping_info><master><disk_info disk_index=\"0\"><partition_volume_info index=\"0\"/>"
      "<partition_volume_info index=\"0\" volume_id=\"later\"/><partition_volume_info volume_id=\"none\"/></disk_info></master>"
      "<mapping><disk_info disk_no=\"2\" is_locked=\"True\"><partition_volume_info index=\"0\" partition_type=\"Extended\" "
      "partition_size=\"9\"><mapping_info disk_no=\"5\" extent_index=\"5\"/></partition_volume_info></disk_info></mapping>"
      "</disk_layout_mapping_info>";
  xml_tree_c doc;
  ASSERT_TRUE(doc.load_from_str(doc_text));
  probe_c c;
  ASSERT_TRUE(p2v_layout_xml::read_layout_mapping(doc.root(), c, nullptr));
  // Disk 2 is marked locked and is still given its plan, as the checks on its partitions below
  // show.
  EXPECT_EQ(c._locked_disks, std::vector<int64_t>{2});
  // Three master entries leave one partition: the second entry with index 0 replaces the first, so
  // "later" stays, and the entry without an index is dropped.
  ASSERT_EQ(c._master_disks[0].partitions.size(), 1u);
  EXPECT_EQ(c._master_disks[0].partitions[0].volume_id, u"later");
  ASSERT_EQ(c._layout_mapping[2].partitions.size(), 1u);
  EXPECT_EQ(c._layout_mapping[2].partitions[0].disk_no, 0);  // an extended entry keeps no source
  // The mapping disk in the text says nothing about its partition style, so this is the value a
  // plan has by default.
  EXPECT_TRUE(c._layout_mapping[2].is_mbr);
  // The first text has both sections but no disk in them; the second has a master disk but no
  // mapping section. Either is enough for the reader to refuse the document.
  for (const char* bad : {"<?xml version=\"1.0\"?>\n<disk_layout_mapping_info><master/><mapping/></disk_layout_mapping_info>",
                          "<?xml version=\"1.0\"?>\n<disk_layout_mapping_info><master><disk_info disk_index=\"0\"/></master></disk_layout_mapping_info>"}) {
    xml_tree_c d;
    ASSERT_TRUE(d.load_from_str(bad));
    probe_c p;
    EXPECT_FALSE(p2v_layout_xml::read_layout_mapping(d.root(), p, nullptr)) << bad;
  }
}

// Runs the host-information and layout commands through the executor with scenario 7 stored on
// disk. No disk images are involved; the tests that lay out disks have a fixture of their own
// below.
class p2v_layout_cmd : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    z_command_c::init(nullptr);
    // Paths are worked out from this directory: with haengine under C:/Engine, the scenario's
    // files lie in C:/Engine/vm/7 and the configuration in C:/Engine/config_0.
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    plat::make_dirs(host("Engine/vm/7"));
  }
  void TearDown() override {
    answer.reset();
    // The directory set in SetUp is taken back before the base class clears up, so that it does
    // not reach into the next test.
    mix_n::forget_exe_dir();
    host_root_fixture::TearDown();
  }
  static z_command_c request(int32_t type) {
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    c.data()->add_generic_value("ScenarioID", "7");
    c.data()->add_generic_value("HostIndex", 2ull);
    return c;
  }
  // The old answer is dropped first, so a command that gives none cannot be judged by the one
  // before. The new one is taken over whatever the return value, since a command that fails may
  // still answer.
  bool run(z_command_c c) {
    answer.reset();
    z_command_c* a = nullptr;
    const bool result = rep_comm_exec_n::execute(c, &a);
    answer.reset(a);
    return result;
  }
  // Keeps apart an answer without a "Result" item and one whose item is false.
  // EXPECT_FALSE(result()) therefore means that the item is absent, while EXPECT_EQ(result(),
  // false) means that it is there and says false.
  std::optional<bool> result() {
    bool r = false;
    if (!answer || !answer->data()->get_generic_value("Result", r)) return std::nullopt;
    return r;
  }
  // An item that is present but empty gives an empty string, not nullopt; the null test matters
  // because std::string must not be built from a null pointer.
  std::optional<std::string> text(const char* name) {
    utl_stream_c t;
    if (!answer || !answer->data()->get_generic_value(name, t)) return std::nullopt;
    return std::string(t.c_str() ? t.c_str() : "");
  }
  void scenario_file() {
    p2v::p2v_disks_info info = full_record();
    info._vsys_info.disks[0].is_dynamic = false;
    p2v::snapshot_s s;
    s.instance_id = u"snap-1";
    s.name = u"before the patch";
    s._vdisks = info._vsys_info.disks;
    // The live disk has number 3 and the restore point's copy number 8, so the number alone tells
    // which of the two a command answered with.
    s._vdisks[0].disk_no = 8;
    info._sn_records.push_back(s);
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\Engine\\vm\\7\\", info));
  }
  std::unique_ptr<z_command_c> answer;
};

// The same command is sent three times with a different restore point id: empty for the current
// layout, snap-1 for the stored one, and an unknown id, which fails but still answers a false
// "Result".
TEST_F(p2v_layout_cmd, HostInformationAnswersTheLayoutOrItsRestorePoint) {
  scenario_file();
  z_command_c r = request(105);
  r.data()->add_generic_value("is_appliance_machine", true);
  r.data()->add_generic_value("p2v_snapshot_guid", "");
  ASSERT_TRUE(run(r));
  EXPECT_EQ(result(), true);
  p2v::p2v_disks_info got;
  std::u16string snapshot;
  ASSERT_TRUE(read_text(text("Disk_layout_data").value_or(""), got, snapshot));
  ASSERT_EQ(got._vsys_info.disks.size(), 1u);
  EXPECT_EQ(got._vsys_info.disks[0].disk_no, 3);

  z_command_c s = request(105);
  s.data()->add_generic_value("is_appliance_machine", true);
  s.data()->add_generic_value("p2v_snapshot_guid", "snap-1");
  ASSERT_TRUE(run(s));
  p2v::p2v_disks_info snap;
  ASSERT_TRUE(read_text(text("Disk_layout_data").value_or(""), snap, snapshot));
  // The restore point's disks arrive in the place of the system's disks, so the receiver reads
  // them exactly as it reads a current layout.
  ASSERT_EQ(snap._vsys_info.disks.size(), 1u);
  EXPECT_EQ(snap._vsys_info.disks[0].disk_no, 8);

  z_command_c u = request(105);
  u.data()->add_generic_value("is_appliance_machine", true);
  u.data()->add_generic_value("p2v_snapshot_guid", "no-such");
  EXPECT_FALSE(run(u));
  EXPECT_EQ(result(), false);
}

TEST_F(p2v_layout_cmd, TheApplianceIsRefusedAsTheMachine) {
  scenario_file();
  char dir[4096] = "";
  ASSERT_TRUE(replicators_repository_c::get_config_dir(dir, 0));
  // Pins the directory before the list is written there. If the rule for it changed, this line
  // would fail rather than the command's refusal happening for another reason.
  ASSERT_EQ(std::string(dir), "C:/Engine/config_0");
  plat::make_dirs(host("Engine/config_0"));
  std::ofstream(host("Engine/config_0/cfg_list.xml")) << "<?xml version=\"1.0\"?>\n<list><s ScenarioID=\"7\" HostIndex=\"2\"/></list>\n";
  // Unlike the requests of the test before, this one does not carry is_appliance_machine.
  z_command_c r = request(105);
  r.data()->add_generic_value("HostIndex", 1ull);
  EXPECT_FALSE(run(r));
  EXPECT_EQ(result(), false);
  EXPECT_FALSE(text("Disk_layout_data"));
}

TEST_F(p2v_layout_cmd, AnUnreadableDocumentGetsNoAnswerItem) {
  // Three ways to be unreadable: no text, text that is not XML, and sound XML with the wrong root.
  // Each goes to both commands that take a document.
  for (const char* bad : {"", "not xml <", "<other/>"}) {
    SCOPED_TRACE(bad);
    z_command_c r = request(111);
    r.data()->add_generic_value("Disk_layout_data", bad);
    EXPECT_FALSE(run(r));
    // This checks that the item is absent, not that it is false.
    EXPECT_FALSE(result());
    EXPECT_FALSE(text("Disk_layout_data"));
    z_command_c s = request(106);
    s.data()->add_generic_value("disk_layout_mapping", bad);
    EXPECT_FALSE(run(s));
    EXPECT_FALSE(result());
  }
}

}  // namespace

namespace {

// The restored machine inside Windows PE with two blank disks: the mapping
// asked for, then the answer's document sent back to lay the disks out.
class p2v_layout_images : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    z_command_c::init(nullptr);
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    plat::make_dirs(host("Engine/vm/7"));
    // Describes the machine the commands find themselves on. The firmware given here is what a
    // source document's boot type is held against: type 0 agrees with it, type 1 does not.
    std::ofstream(_root + "/host_facts.cfg") << "version = 6.2.9200\nwinpe_version = 4.0\nfirmware = bios\n";
    // Each disk has 256 MiB. The source needs 1 + 64 + 32 = 97 MiB, so the first disk can take
    // both volumes and the second stays free to show that it is left alone.
    make_image(0, 256 * mib);
    make_image(1, 256 * mib);
  }
  void TearDown() override {
    answer.reset();
    // The disk service is let go before the base class's tear-down, while the images it may have
    // opened are still in place.
    release_vds_service();
    mix_n::forget_exe_dir();
    disk_image_fixture::TearDown();
  }
  bool run(z_command_c c) {
    answer.reset();
    z_command_c* a = nullptr;
    const bool result = rep_comm_exec_n::execute(c, &a);
    answer.reset(a);
    return result;
  }
  // Unlike the helper of the same name above, this one gives an empty string for a missing item
  // too, which suits searches and failure messages but cannot show absence.
  std::string text(const char* name) {
    utl_stream_c t;
    if (!answer || !answer->data()->get_generic_value(name, t)) return "";
    return t.c_str() ? t.c_str() : "";
  }
  std::optional<bool> result() {
    bool r = false;
    if (!answer || !answer->data()->get_generic_value("Result", r)) return std::nullopt;
    return r;
  }
  // The protected machine: one BIOS MBR disk with the system volume (64 MiB)
  // and a data volume (32 MiB).
  static std::string source_document(int32_t boot_type) {
    p2v::p2v_disks_info info;
    info._vsys_info.os_boot_type = boot_type;
    p2v::vdisk_info d;
    d.partition_style = 1;
    d.bytes_per_sector = 512;
    // An easily recognised filler: the laying-out test looks for these bytes at the start of the
    // target disk.
    d.mbr.assign(512, char(0xAB));
    const char16_t* names[] = {u"\\\\?\\Volume{11111111-0000-0000-0000-000000000000}\\",
                               u"\\\\?\\Volume{22222222-0000-0000-0000-000000000000}\\"};
    const int64_t sizes[] = {64 << 20, 32 << 20};
    // The running offset puts the volumes one behind the other: the first from 1 MiB to 65 MiB,
    // the second from there to 97 MiB.
    int64_t at = 1 << 20;
    for (int i = 0; i < 2; ++i) {
      p2v::vvolume_info v;
      v.name = names[i];
      v.vds_guid = i ? u"{2}" : u"{1}";
      v.volume_size = sizes[i];
      v.is_protected = true;
      v.is_system = v.is_boot = i == 0;
      v.driver_letter = char16_t(u'C' + i);
      v.fs_type = 4;
      d.volume_info.push_back(v);
      p2v::disk_extent_info e;
      e.type = 2;
      e.volume_id = v.vds_guid;
      // Each volume fills its partition, so extent and partition share offset and size.
      e.offset = e.partition_offset = at;
      e.size = e.partition_size = sizes[i];
      e.mbr_partition_type = 7;
      d.extent_info.push_back(e);
      at += sizes[i];
    }
    info._vsys_info.disks.push_back(d);
    auto* root = new xml_item_c("disks_info");
    xml_tree_c doc(root);
    doc.set_version("1.0");
    doc.set_encoding("UTF-8");
    p2v_layout_xml::save_p2v_disk_info(root, info, u"");
    return p2v_layout_xml::render(doc);
  }
  static z_command_c request(int32_t type) {
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(78);
    c.data()->add_generic_value("ScenarioID", "7");
    c.data()->add_generic_value("HostIndex", 1ull);
    return c;
  }
  std::unique_ptr<z_command_c> answer;
};

TEST_F(p2v_layout_images, TheProposalLaidOutOnTheImages) {
  z_command_c m = request(111);
  m.data()->add_generic_value("Disk_layout_data", source_document(0).c_str());
  ASSERT_TRUE(run(m)) << text("Message");
  EXPECT_EQ(result(), true);
  // Copied out because the next run() drops the answer that holds it.
  const std::string mapping = text("Disk_layout_data");
  ASSERT_NE(mapping.find("<disk_layout_mapping_info"), std::string::npos);
  // The source document rides along for the set command.
  ASSERT_NE(mapping.find("<disks_info"), std::string::npos) << mapping;

  // The proposal goes back unchanged, as a user who accepts it would send it, so this also proves
  // that the second command can read what the first one wrote.
  z_command_c s = request(106);
  s.data()->add_generic_value("disk_layout_mapping", mapping.c_str());
  ASSERT_TRUE(run(s)) << text("Message");
  EXPECT_EQ(result(), true);
  const std::string t0 = sfdisk_json(0);
  EXPECT_NE(t0.find("\"label\": \"dos\""), std::string::npos) << t0;
  // Sector 2048 of 512 bytes is the source's offset of 1 MiB.
  EXPECT_NE(t0.find("\"start\": 2048"), std::string::npos) << t0;
  EXPECT_NE(t0.find("\"bootable\": true"), std::string::npos) << t0;
  EXPECT_NE(t0.find("img2"), std::string::npos) << t0;  // the data volume beside it
  // Bytes 0 to 439 of a master boot record are boot code and come from the source. The bytes after
  // them hold the disk signature and the partition table, which belong to the new layout, so they
  // are left out of the comparison.
  EXPECT_EQ(bytes(0, 0, 440), std::vector<uint8_t>(440, 0xAB));
  // Disk 1 took nothing: untouched.
  EXPECT_EQ(bytes(1, 0, 512), std::vector<uint8_t>(512, 0));
  const std::string result_doc = text("disk_layout_map_setting_result");
  EXPECT_NE(result_doc.find("old_volume_name=\"\\\\?\\Volume{11111111"), std::string::npos) << result_doc;
  EXPECT_NE(result_doc.find("old_volume_name=\"\\\\?\\Volume{22222222"), std::string::npos) << result_doc;
  // Shows that the file exists and can be opened, not what it holds.
  EXPECT_TRUE(std::ifstream(host("Engine/vm/7/7_volume_map.dat")).good());
}

// A source that starts by EFI meets a machine with BIOS firmware. The command reports failure, yet
// its answer carries a warning and a mapping document.
TEST_F(p2v_layout_images, DifferentFirmwareStillAnswersTheWholeDocument) {
  z_command_c m = request(111);
  m.data()->add_generic_value("Disk_layout_data", source_document(1).c_str());
  EXPECT_FALSE(run(m));
  EXPECT_EQ(result(), false);
  message_c w("WR03102");
  w << "EFI" << "BIOS";
  // The warning is searched for, not compared, so the message may hold other text around it.
  EXPECT_NE(text("Message").find(w.text()), std::string::npos) << text("Message");
  // The closing tag shows that the document was written to its end and did not break off at the
  // mismatch.
  EXPECT_NE(text("Disk_layout_data").find("</disk_layout_mapping_info>"), std::string::npos);
}

}  // namespace
