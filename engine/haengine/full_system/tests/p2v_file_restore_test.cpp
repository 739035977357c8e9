// Single files out of a restore point: the listing of its exposed volumes
// and folders (the request's folder path is a management connection's), and
// the received file put back in its place, at the next start when in use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "full_system/p2v_dr_controller.h"
#include "host_root_fixture.h"
#include "platform/busy_paths.h"
#include "platform/reboot.h"
#include "vplat_world.h"

namespace {

// Stands in for the controller's conceal step: get_file_list reaches the override through the
// virtual call, so a test reads which records were concealed, and in which order, while no disk is
// touched.
class listing_probe_c : public p2v_dr_controller {
 public:
  explicit listing_probe_c(p2v_platform_info_s* s) : p2v_dr_controller("1", 7, "C:/fs/7/", s) {}
  std::vector<std::u16string> concealed;

 protected:
  bool _conceal_virtual_disks(const std::u16string& record, bool) override {
    concealed.push_back(record);
    // The mounted mark is cleared as well, so the records agree with the success reported here.
    _disks_info.set_snapshot_mounted(record, false);
    return true;
  }
};

// A file that cannot be opened reads as "", so a missing file never equals a non-empty expected
// text.
std::string restored_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder the file travels in, 38 characters.
const std::string travel_folder = "{0F0E0D0C-0B0A-0908-0706-050403020100}";

class p2v_file_restore : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Built only once the base fixture has set up _root, which is why the member is optional;
    // TearDown resets it before the base class cleans up.
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
  }
  void TearDown() override {
    _world.reset();
    host_root_fixture::TearDown();
  }
  std::unique_ptr<listing_probe_c> controller() {
    auto c = std::make_unique<listing_probe_c>(&_settings);
    c->disks_info()._vm_record.instance_id = u"{00000000-0000-0000-0000-000000000000}";
    return c;
  }
  // Each entry becomes "name/type", a folder as "data/1" and a file as "a.txt/2". Sorting frees
  // the comparison from the listing's order; it goes by byte value, so expected lists put "QV"
  // before "a.txt".
  static std::vector<std::string> names(const std::vector<restore_point_entry_s>& list) {
    std::vector<std::string> out;
    for (const restore_point_entry_s& e : list) out.push_back(e.name + "/" + std::to_string(e.type));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
};

TEST_F(p2v_file_restore, FoldersAreListedBelowTheExposedVolumeWithTheSystemsNamesLeftOut) {
  for (const char* f : {"fs/7/D/pagefile.sys", "fs/7/D/a.txt", "fs/7/D/System Volume Information/x",
                        "fs/7/D/QV/Keldrane TDX/Engine/x", "fs/7/D/QV/Keldrane TDX/engine/x",
                        "fs/7/D/data/Engine/x", "fs/7/outside/secret"}) {
    // Only the parents become folders; the last component of each path is written as a file.
    plat::make_dirs(std::filesystem::path(host(f)).parent_path().string());
    std::ofstream(host(f)) << "x";
  }
  std::filesystem::create_directory_symlink(host("fs/7/outside"), host("fs/7/D/link"));
  // "D:" and "D:\" name the same folder, yet just the first leaves out pagefile.sys and System
  // Volume Information. Of the two folders below QV that differ by case, "Engine" is dropped and
  // "engine" stays, while data\Engine is listed, so the omission depends on the path as well as
  // the name.
  const struct {
    const char* folder;
    std::vector<std::string> listed;
  } cases[] = {
      {"D:", {"QV/1", "a.txt/2", "data/1", "link/2"}},
      {"D:\\", {"QV/1", "System Volume Information/1", "a.txt/2", "data/1", "link/2", "pagefile.sys/2"}},
      {"D:\\QV\\Keldrane TDX", {"engine/1"}},
      {"D:\\data", {"Engine/1"}},
      {"D:\\missing", {}},
      // A link is not followed.
      {"D:\\link", {}},
  };
  auto c = controller();
  for (const auto& k : cases) {
    std::vector<restore_point_entry_s> out;
    const std::string folder = k.folder;
    // A missing folder and a link give success with an empty list; false is kept for the refused
    // paths below.
    EXPECT_TRUE(c->get_file_list("snap-1", &folder, out)) << k.folder;
    EXPECT_EQ(names(out), k.listed) << k.folder;
  }
  // Paths that would leave the volume folders are refused.
  for (const char* hostile : {"D:\\..\\outside", "D:\\data\\..\\..\\outside", "\\\\server\\share", "D:outside",
                              "D:\\a.txt:stream", "/etc", "..", "D:\\.\\data", "D:\\data\\\\x", ""}) {
    std::vector<restore_point_entry_s> out;
    const std::string folder = hostile;
    EXPECT_FALSE(c->get_file_list("snap-1", &folder, out)) << hostile;
    EXPECT_TRUE(out.empty()) << hostile;
  }
}

TEST_F(p2v_file_restore, ListingAnotherRestorePointsVolumesConcealsTheExposedOneFirst) {
  auto c = controller();
  p2v::vdisk_info d;
  for (char16_t letter : {u'0', u'D', u'E'}) {
    p2v::vvolume_info v;
    v.is_protected = letter != u'E';
    v.driver_letter = letter;
    d.volume_info.push_back(v);
  }
  p2v::vvolume_info f;
  f.is_protected = true;
  f.driver_letter = u'F';
  d.volume_info.push_back(f);
  c->disks_info()._vsys_info.disks.push_back(d);
  c->disks_info()._vm_record.vhd_files.clear();
  p2v::snapshot_s a;
  a.instance_id = u"snap-A";
  c->disks_info()._sn_records.push_back(a);
  // snap-A counts as exposed when snap-B is asked for, the state that calls for a conceal.
  c->disks_info().set_snapshot_mounted(u"snap-A", true);
  std::vector<restore_point_entry_s> out;
  // The record lists no disk file for its disk: the exposure itself fails,
  // after the other restore point was concealed.
  EXPECT_FALSE(c->get_file_list("snap-B", nullptr, out));
  // Asserted, not expected, because front() on an empty vector is undefined.
  ASSERT_FALSE(c->concealed.empty());
  EXPECT_EQ(c->concealed.front(), u"snap-A");
  EXPECT_TRUE(out.empty());
}

TEST_F(p2v_file_restore, AReceivedFileGoesBackToItsPlaceOrWaitsForTheNextStart) {
  plat::make_dirs(host("data"));
  std::ofstream(host("data/busy.txt")) << "old";
  ASSERT_TRUE(plat::set_path_busy("C:\\data\\busy.txt", true));
  // The first three files report success although they are neither moved nor scheduled. The busy
  // file must stay last: each pass deletes the pending moves file first, and the checks after the
  // loop read what the last pass left.
  const struct {
    std::string below;  // below the traveling folder
    bool result, moved, need_reboot, scheduled;
  } cases[] = {
      {"boot.ini", true, false, false, false},
      {"Boot\\BCD", true, false, false, false},
      {"Windows\\System32\\config\\SYSTEM", true, false, false, false},
      {"data\\new\\free.txt", true, true, false, false},
      {"data\\busy.txt", true, false, true, true},
  };
  for (const auto& k : cases) {
    // For data\new\free.txt the source is C:\, the 38 characters, then \data\new\free.txt, and the
    // target is C:\data\new\free.txt.
    std::string rel = travel_folder + "/" + k.below;
    for (char& ch : rel)
      if (ch == '\\') ch = '/';
    // Folders are made for the source only; data\new is absent at the target, so the move succeeds
    // only if restore_file creates it.
    plat::make_dirs(std::filesystem::path(host(rel)).parent_path().string());
    std::ofstream(host(rel)) << "restored " << k.below;
    ::unlink(plat::pending_moves_file().c_str());
    // Starts as the opposite of the expected value, so a flag the call leaves unset fails the
    // check.
    bool need_reboot = !k.need_reboot;
    EXPECT_EQ(p2v_controller::restore_file("C:\\" + travel_folder + "\\" + k.below, need_reboot), k.result) << k.below;
    std::string target = k.below;
    for (char& ch : target)
      if (ch == '\\') ch = '/';
    // An unmoved file reads as "" or "old" at the target, both unequal to the restored text.
    EXPECT_EQ(restored_text(host(target)) == "restored " + k.below, k.moved) << k.below;
    // For files that are skipped, the flag's value is left open.
    if (k.moved || k.scheduled) EXPECT_EQ(need_reboot, k.need_reboot) << k.below;
    EXPECT_EQ(std::filesystem::exists(plat::pending_moves_file()), k.scheduled) << k.below;
  }
  EXPECT_EQ(restored_text(host("data/busy.txt")), "old");
  EXPECT_NE(restored_text(plat::pending_moves_file()).find(host("data/busy.txt")), std::string::npos);

  // Too short to name a file below a drive, or climbing out: nothing moves.
  plat::make_dirs(host("short"));
  std::ofstream(host("short/x")) << "x";
  for (const std::string& bad : {std::string("C:\\short\\x"), "C:\\" + travel_folder + "\\..\\x", std::string("")}) {
    bool need_reboot = false;
    EXPECT_FALSE(p2v_controller::restore_file(bad, need_reboot)) << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(host("short/x")));
  EXPECT_FALSE(std::filesystem::exists(host("x")));
}

}  // namespace
