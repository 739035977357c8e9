// The replica's virtual disks deployed on the simulated ESX server at a first
// run, matched to the master's disks later (kept, reused by size, or made
// again), within the disks the appliance can take.
#include <gtest/gtest.h>

#include <optional>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/registry.h"
#include "posted_ids.h"
#include "remove_tree.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/vds.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "vplat_world.h"

namespace {

// Runs a replica controller against a simulated ESX server and checks which virtual disks it
// creates, destroys or keeps. SetUp partitions two image files, source() reads their layouts back
// into records, and master() joins the records into what a controller is asked to deploy or match.
// Controllers from controller() share one directory, so what an earlier run saved decides how the
// next one starts. A first deployment is one call, while a later run calls match_disks and hands
// its results to rebuild_disks. The world's journal and its list of disk files show what was done.
constexpr uint64_t deploy_mb = uint64_t(1) << 20, deploy_gb = uint64_t(1) << 30;

class deploy_probe_c : public p2v_controller {
 public:
  deploy_probe_c(const char* dir, p2v_platform_info_s* settings) : p2v_controller("1", 7, dir, settings, false) {
    // The count is inherited, so it can be set to zero only here, after the base constructor has
    // run.
    _volume_retries = 0;
  }
};

// Overlapping finds count too, because the search goes on one character after the last hit: "aa"
// is in "aaa" twice. An empty text would be counted once more than the length, so callers pass a
// whole journal word with its trailing space.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Master disks as images of this host: 0 MBR, 1 GPT, one FAT volume each.
class p2v_deploy : public disk_image_fixture {
 protected:
  // The base goes first because the world is built on _root. The directory fs/7 must exist before
  // a controller is made, since controller() names it as C:/fs/7/.
  void SetUp() override {
    disk_image_fixture::SetUp();
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    _settings.preferred_vm_name = u"rep";
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MountMgr",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    plat::reg_close_key(k);
    make_image(0, 48 * deploy_mb);
    // In 512-byte sectors the partition starts at 1 MiB and is 20 MiB long, well inside the 48 MiB
    // image. The doubled backslash passes the two characters \n to the helper rather than a line
    // break.
    sfdisk(0, "label: dos\\nlabel-id: 0x11111111\\nstart=2048, size=40960, type=6\\n");
    make_image(1, 48 * deploy_mb);
    sfdisk(1, "label: gpt\\nlabel-id: 0A0B0C0D-1111-2222-3333-444455556666\\nstart=2048, size=40960, "
              "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n");
  }
  // Undoes SetUp in reverse: images are detached and the disk service released while the world
  // still stands, and the base comes last.
  void TearDown() override {
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  // The master's record of image n.
  static p2v::vdisk_info source(int n, int32_t number) {
    p2v::vdisk_info d;
    win32::disk raw(n, 0);
    const std::vector<uint8_t> layout = raw.get_layout_bytes();
    const std::vector<uint8_t> mbr = raw.read_mbr();
    d.partition.assign(layout.begin(), layout.end());
    d.mbr.assign(mbr.begin(), mbr.end());
    d.disk_no = number;
    // Two numberings for one fact: partition_style is 1 for MBR and 2 for GPT, disk_part_type is 0
    // and 1. They have to agree.
    d.partition_style = raw.is_gpt() ? 2 : 1;
    d.disk_part_type = raw.is_gpt() ? 1 : 0;
    // Written down, not read from the image, so it must follow the size given to make_image in
    // SetUp.
    d.disk_size = int64_t(48 * deploy_mb);
    p2v::vvolume_info v;
    v.is_protected = true;
    // Less than the 20 MiB partition made in SetUp, so the volume fits.
    v.expected_volume_size = int64_t(16 * deploy_mb);
    v.is_fs_valid = true;
    v.fs_type = 2;
    v.cluster_size = v.allocation_unit_size = 512;
    v.driver_letter = char16_t(u'E' + number);
    d.volume_info = {v};
    return d;
  }
  static p2v::p2v_disks_info master(std::vector<p2v::vdisk_info> disks) {
    p2v::p2v_disks_info m;
    // Has to run before the disks are moved out on the next line. The number becomes a single
    // character, so it must be 0 to 9: disk 1 gives SRV-12DISK01.vhd.
    for (const p2v::vdisk_info& d : disks) m._vdisk_map[d.disk_no] = u"SRV-12DISK0" + std::u16string(1, char16_t(u'0' + d.disk_no)) + u".vhd";
    m._vsys_info.disks = std::move(disks);
    return m;
  }
  // Each call stands for a new run of the program over the same directory and settings. Both
  // _settings and _posts are handed over from the fixture, which outlives the controller.
  std::unique_ptr<deploy_probe_c> controller() {
    auto c = std::make_unique<deploy_probe_c>("C:/fs/7/", &_settings);
    c->set_notifier(_posts);
    return c;
  }
  // The saved disks matched to the master's and rebuilt where they differ.
  testing::AssertionResult matches_and_rebuilds(deploy_probe_c& c, const p2v::p2v_disks_info& m) {
    std::vector<uint64_t> saved, theirs;
    std::map<uint64_t, uint64_t> reuse;
    p2v::p2v_disks_info for_matching;
    trace_capture_c trace;
    if (!c.match_disks(m, saved, theirs, reuse, for_matching)) return testing::AssertionFailure() << trace.text();
    if (!c.rebuild_disks(for_matching, saved, theirs, reuse)) return testing::AssertionFailure() << trace.text();
    return testing::AssertionSuccess();
  }
  // Optional so that it can be built once _root is known and destroyed before the base's TearDown.
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  posted_s _posts;
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_deploy, AFirstRunMakesEveryDiskALaterOneOnlyWhatDiffers) {
  // The same record serves the first two runs, so any disk made in the second would be the
  // controller's doing and not a changed input.
  const p2v::p2v_disks_info m = master({source(0, 0), source(1, 1)});
  {
    auto c = controller();
    ASSERT_TRUE(c->is_initialized());
    EXPECT_TRUE(c->is_scenario_first_time_run());
    std::string traced;
    bool done = false;
    {
      // The capture is confined to this block and its text copied out, so it has ended before the
      // assertion prints it.
      trace_capture_c trace;
      done = c->deploy_packed_disks(m);
      traced = trace.text();
    }
    ASSERT_TRUE(done) << traced;
    EXPECT_EQ(count_of(_world->journal(), "create_disk "), 2u) << _world->journal();
  }
  // Unchanged: nothing made, both disks back on this host.
  _world->clear_journal();
  {
    auto c = controller();
    // A new object gives the other answer, so the state comes from what the first run left on
    // disk.
    EXPECT_FALSE(c->is_scenario_first_time_run());
    ASSERT_TRUE(matches_and_rebuilds(*c, m));
    EXPECT_EQ(count_of(_world->journal(), "create_disk "), 0u) << _world->journal();
    EXPECT_EQ(count_of(_world->journal(), "destroy_disk "), 0u) << _world->journal();
    EXPECT_EQ(_world->server().disk_files().size(), 2u);
  }
  // Disk 1 grew: it alone is made again.
  _world->clear_journal();
  p2v::p2v_disks_info grown = m;
  // 48 MiB becomes 56 MiB in the record alone; the image and its layout stay as they were, so size
  // by itself sets disk 1 apart.
  grown._vsys_info.disks[1].disk_size += int64_t(8 * deploy_mb);
  {
    auto c = controller();
    // Read before the rebuild, which may rewrite the list. Finding the same name afterwards shows
    // disk 0 was not replaced, and one disk made with one destroyed leaves two files.
    const std::u16string kept = c->disks_info()._vm_record.vhd_files[0];
    ASSERT_TRUE(matches_and_rebuilds(*c, grown));
    EXPECT_EQ(count_of(_world->journal(), "create_disk "), 1u) << _world->journal();
    EXPECT_EQ(count_of(_world->journal(), "destroy_disk "), 1u) << _world->journal();
    EXPECT_EQ(c->disks_info()._vm_record.vhd_files[0], kept);
    EXPECT_EQ(_world->server().disk_files().size(), 2u);
  }
}

// A run counts as a later one only when the saved file can be read, lists disks, and has a new
// signature for each. In the fourth row one signed disk out of two is not enough.
TEST_F(p2v_deploy, AFirstRunIsWhatHasNoUsableDisks) {
  struct row {
    const char* what;
    bool file, directory;
    std::vector<const char16_t*> signatures;
    bool first;
  } rows[] = {
      {"no file", false, false, {}, true},
      {"a directory of that name", false, true, {}, true},
      {"no disks recorded", true, false, {}, true},
      {"a disk without its new signature", true, false, {u"0a0b0c0d", u""}, true},
      {"every disk signed", true, false, {u"0a0b0c0d", u"01020304"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removes a tree rather than a file because the second row leaves a directory at this path.
    ha_test::remove_tree(host("fs/7/1.dat"));
    if (r.directory) plat::make_dirs(host("fs/7/1.dat"));
    if (r.file) {
      p2v::p2v_disks_info saved;
      for (const char16_t* s : r.signatures) {
        p2v::vdisk_info d;
        d.new_signature = s;
        saved._vsys_info.disks.push_back(d);
      }
      ASSERT_TRUE(p2v_controller::save_disks_info(u"1", u"C:/fs/7/", saved));
    }
    // The controller is made after the row's file is in place, so that it starts from that state.
    EXPECT_EQ(controller()->is_scenario_first_time_run(), r.first);
  }
}

TEST_F(p2v_deploy, ADeploymentCutShortIsMadeAgainWithoutDuplicates) {
  // The temporary stream is closed at the end of this statement, so the fault is in the file
  // before a controller tries to create a disk.
  std::ofstream(_world->esx_root + "/vplat/faults.cfg") << "create_disk SRV 28 no space left on ds1\n";
  const p2v::p2v_disks_info m = master({source(0, 0), source(1, 1)});
  {
    auto c = controller();
    EXPECT_FALSE(c->deploy_packed_disks(m));
  }
  // Truncating empties the fault list, so the next attempt can succeed.
  std::ofstream(_world->esx_root + "/vplat/faults.cfg", std::ios::trunc);
  auto c = controller();
  // The failed attempt must not pass for a finished one, or the next run would match against disks
  // that were never completed.
  EXPECT_TRUE(c->is_scenario_first_time_run());
  ASSERT_TRUE(c->deploy_packed_disks(m));
  // Two files for two master disks: nothing the failed attempt made is left beside the new ones.
  EXPECT_EQ(_world->server().disk_files().size(), 2u);
  EXPECT_FALSE(c->is_scenario_first_time_run());
}

TEST_F(p2v_deploy, SavedDisksMatchTheMastersOrAreReusedBySize) {
  p2v::vdisk_info a = source(0, 0), b = source(1, 1);
  p2v::vdisk_info big_a = a, big_b = b;
  // Same size but one MBR and one GPT layout, so these two can pair by size and not by content.
  big_a.disk_size = big_b.disk_size = int64_t(100 * deploy_gb);
  p2v::vdisk_info grown_b = b;
  // One MiB more is enough to rule out both an equal record and reuse by size, so disk 1 ends up
  // in both unmatched lists.
  grown_b.disk_size += int64_t(deploy_mb);
  struct row {
    const char* what;
    std::vector<p2v::vdisk_info> saved;
    // How many of the saved disks have a file. With two disks and one file, disk 1 has nothing to
    // keep: it is missing from the unmatched saved list but listed for the master, to be made new.
    size_t files;
    std::vector<p2v::vdisk_info> theirs;
    bool matched;
    std::vector<uint64_t> unmatched_saved, unmatched_master;
    // Holds pairs found equal as well as pairs joined by size, which is why the unchanged row has
    // two entries.
    std::map<uint64_t, uint64_t> reuse;
    const char* traced;
  } rows[] = {
      {"unchanged", {a, b}, 2, {a, b}, true, {}, {}, {{0, 0}, {1, 1}}, "Match successfully between appliance disk [1] and master disk[1]. "},
      {"a disk added since the last run", {a}, 1, {a, b}, true, {}, {1}, {{0, 0}}, nullptr},
      {"a grown disk", {a, b}, 2, {a, grown_b}, true, {1}, {1}, {{0, 0}}, nullptr},
      {"a saved list shorter than the records", {a, b}, 1, {a, b}, true, {}, {1}, {{0, 0}},
       "Disk information size 2 is larger than vhd files size 1. New disks will be recreated"},
      {"two saved disks equal to one master disk", {a, a}, 2, {a}, false, {}, {}, {{0, 0}},
       "The master disk 0 was matched more than 1 times. "},
      {"100 GiB of another layout", {big_a}, 1, {big_b}, true, {}, {}, {{0, 0}}, "Reuse existing disk 0 as new disk 0. "},
  };
  char buf[512];
  size_t size = sizeof buf;
  // Sets debug tracing for the source named in the text before any row looks for its message.
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_deploy.cpp +debug")) << buf;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = controller();
    p2v::p2v_disks_info& info = c->disks_info();
    // Overwrites what the controller loaded, so each row starts from its own saved disks whatever
    // the directory holds.
    info._vsys_info.disks = r.saved;
    info._vm_record.vhd_files.clear();
    for (size_t i = 0; i < r.files; ++i) {
      const std::string path = "[ds1]/rep_1_7/d" + std::to_string(i) + ".vmdk";
      // The server lives through all rows, so a file added by an earlier one is accepted. Its 1
      // MiB differs from the recorded 48 MiB or 100 GiB, and the rows still match: the records are
      // compared, not the files.
      ASSERT_TRUE(_world->server().has_disk_file(path) || _world->server().add_disk_file(path, deploy_mb));
      info._vm_record.vhd_files.push_back(plat::utf8_to_utf16(path));
    }
    std::vector<uint64_t> saved, theirs;
    std::map<uint64_t, uint64_t> reuse;
    p2v::p2v_disks_info for_matching;
    std::string traced;
    bool matched = false;
    {
      trace_capture_c trace;
      matched = c->match_disks(master(r.theirs), saved, theirs, reuse, for_matching);
      traced = trace.text();
    }
    EXPECT_EQ(matched, r.matched) << traced;
    if (r.traced) EXPECT_NE(traced.find(r.traced), std::string::npos) << traced;
    // After a refusal the output lists are not checked, so the expected values in such a row have
    // no effect.
    if (!r.matched) continue;
    EXPECT_EQ(saved, r.unmatched_saved);
    EXPECT_EQ(theirs, r.unmatched_master);
    EXPECT_EQ(reuse, r.reuse);
  }
}

// The parameters in order, whether the store has the text or not.
bool carries(const std::string& text, std::vector<std::string> parameters) {
  size_t at = 0;
  for (const std::string& p : parameters) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

// A master of one dynamic disk with two volumes: two basic disks to match.
p2v::p2v_disks_info dynamic_master() {
  p2v::p2v_disks_info m;
  m._vdisk_map[0] = u"SRV-12DISK%02d.vhd";
  p2v::vdisk_info d;
  d.is_dynamic = true;
  d.partition_style = 1;
  d.bytes_per_sector = 512;
  d.sectors_per_track = 63;
  d.tracks_per_cylinder = 255;
  for (const char16_t* id : {u"{V}", u"{W}"}) {
    p2v::vvolume_info v;
    v.vds_guid = v.guid = id;
    v.volume_size = int64_t(deploy_gb);
    v.is_protected = true;
    d.volume_info.push_back(v);
  }
  m._vsys_info.disks = {d};
  return m;
}

TEST_F(p2v_deploy, AFullApplianceRefusesADynamicMaster) {
  // Eight more images beside the two of SetUp make ten disks, which is exactly the limit set
  // below.
  for (int n = 2; n < 10; ++n) make_image(n, deploy_mb);
  std::ofstream(_root + "/haengine.cfg") << "[Engine]\nMaxDiskNumOnAppliance = 10\n";
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  auto c = controller();
  c->set_host_name("replica-host");
  // Starts away from zero so that the expected 0 must have been written by the call.
  uint32_t allowed = 7;
  ASSERT_TRUE(c->get_max_disk_num(allowed));
  EXPECT_EQ(allowed, 0u);
  EXPECT_FALSE(c->is_disk_num_enough(master({source(0, 0)})));
  std::vector<uint64_t> saved, theirs;
  std::map<uint64_t, uint64_t> reuse;
  p2v::p2v_disks_info for_matching;
  // The one dynamic disk is counted as the two it turns into: the second message asks for 2 where
  // the first asked for 1.
  EXPECT_FALSE(c->match_disks(dynamic_master(), saved, theirs, reuse, for_matching));
  ASSERT_EQ(_posts.said, (std::vector<std::string>{"ER05011", "ER05011"}));
  EXPECT_TRUE(carries(_posts.texts[0], {"1", "0", "replica-host"})) << _posts.texts[0];
  EXPECT_TRUE(carries(_posts.texts[1], {"2", "0", "replica-host"})) << _posts.texts[1];
  // Room enough: the converted layout is what is matched.
  std::ofstream(_root + "/haengine.cfg") << "[Engine]\nMaxDiskNumOnAppliance = 100\n";
  // The same controller is used after the new limit is read, so the limit is looked up at each
  // call and not kept from construction.
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  p2v::p2v_disks_info converted;
  ASSERT_TRUE(c->match_disks(dynamic_master(), saved, theirs, reuse, converted));
  ASSERT_EQ(converted._vsys_info.disks.size(), 2u);
  // The vectors were already passed to the refused call, yet hold just the two new disks: nothing
  // is left over from it.
  EXPECT_EQ(theirs, (std::vector<uint64_t>{0, 1}));
}

}  // namespace
