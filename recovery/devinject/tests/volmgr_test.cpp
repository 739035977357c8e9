// Volume GUID paths mounted at the first free letter or under the Windows
// TEMP folder, over the host's drive table and its mount points.
#include "devinject/volmgr.h"

#include <fstream>

#include "devinject/sys_utils.h"
#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "platform/volumes.h"

namespace volmgr_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;

using lines_s = devinject_test::log_lines_s;

constexpr const char* vol_guid = "5a5a5a5a-0000-4000-8000-000000000001";

class devinject_volmgr : public host_root_fixture {
 protected:
  // Drives `first` to `last` taken, and one volume without a letter.
  void letters_taken(char first, char last) {
    std::ofstream cfg(_root + "/volumes.cfg");
    for (char c = first; c <= last; ++c) cfg << c << ": = drives/" << c << "\n";
    cfg << "Volume{" << vol_guid << "} = vols/V\n";
    cfg.close();
    plat::make_dirs(_root + "/vols/V/Windows/System32");
  }
  bool logged(const std::u16string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::u16string::npos) return true;
    return false;
  }
  static std::u16string path() {
    return u"\\\\?\\volume{" + plat::utf8_to_utf16(vol_guid) + u"}\\Windows\\System32";
  }
  static std::vector<std::string> mounts() { return plat::volume_mount_paths(std::string("Volume{") + vol_guid + "}"); }

  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
};

TEST_F(devinject_volmgr, a_guid_path_in_any_case_mounts_at_the_first_free_letter) {
  letters_taken('A', 'E');
  devinject::MRVVolMgr mgr(&log_);
  EXPECT_TRUE(devinject::MRVVolMgr::IsVolumeGuidPath(path()));
  std::u16string mounted;
  ASSERT_EQ(mgr.MountVol(path(), mounted), 0u);
  EXPECT_EQ(mounted, u"F:\\Windows\\System32");
  EXPECT_EQ(mounts(), std::vector<std::string>{"F:\\"});
  std::string host;
  ASSERT_TRUE(plat::map_engine_path(devinject_test::u8(mounted), &host));
  EXPECT_EQ(host, _root + "/vols/V/Windows/System32");
  EXPECT_TRUE(logged(u"MRVVolMgr::MountVol: Path[" + path() + u"] is mounted to[F:\\Windows\\System32]"));

  devinject::MRVVolMgr other(&log_);
  ASSERT_EQ(other.DismountVol(mounted), 0u);
  EXPECT_TRUE(mounts().empty());
  EXPECT_TRUE(logged(u"MRVVolMgr::DismountVol: Succeed to dismount[F:\\]"));
  EXPECT_NE(other.DismountVol(mounted), 0u);
  EXPECT_TRUE(logged(u"MRVVolMgr::DismountVol: Cannot get mount point for[F:\\Windows\\System32]"));

  // An ordinary path is given back as it is.
  std::u16string same;
  EXPECT_FALSE(devinject::MRVVolMgr::IsVolumeGuidPath(u"C:\\Windows"));
  EXPECT_EQ(mgr.MountVol(u"C:\\Windows", same), 0u);
  EXPECT_EQ(same, u"C:\\Windows");
  EXPECT_TRUE(logged(u"MRVVolMgr::MountVol: Path[C:\\Windows] is not a volume guid path"));
}

TEST_F(devinject_volmgr, with_every_letter_taken_the_temp_folder_is_made_once_and_kept) {
  letters_taken('A', 'Z');
  devinject::MRVVolMgr mgr(&log_);
  std::u16string mounted;
  ASSERT_EQ(mgr.MountVol(path(), mounted), 0u);
  const std::u16string point = u"C:\\Windows\\TEMP\\" + plat::utf8_to_utf16(vol_guid) + u"\\";
  EXPECT_EQ(mounted, point + u"Windows\\System32");
  EXPECT_TRUE(devinject::IsFolder(point));
  std::string host;
  ASSERT_TRUE(plat::map_engine_path(devinject_test::u8(mounted), &host));
  EXPECT_EQ(host, _root + "/vols/V/Windows/System32");
  ASSERT_EQ(mgr.DismountVol(mounted), 0u);
  EXPECT_TRUE(mounts().empty());
  EXPECT_TRUE(devinject::IsFolder(point));  // the folder stays

  // The Windows folder is asked once per object.
  std::ofstream(_root + "/" + plat::host_facts_file_name) << "system_root = D:\\WinNT\n";
  std::u16string dir;
  ASSERT_EQ(mgr.GetMntDir(path(), dir), 0u);
  EXPECT_EQ(dir, point);
  devinject::MRVVolMgr fresh(&log_);
  ASSERT_EQ(fresh.GetMntDir(path(), dir), 0u);
  EXPECT_EQ(dir, u"D:\\WinNT\\TEMP\\" + plat::utf8_to_utf16(vol_guid) + u"\\");
}

TEST_F(devinject_volmgr, failures_keep_the_path_and_say_why) {
  letters_taken('A', 'E');
  devinject::MRVVolMgr mgr(&log_);
  std::u16string mounted;
  const std::u16string unknown = u"\\\\?\\Volume{00000000-0000-4000-8000-0000000000ff}\\x";
  EXPECT_NE(mgr.MountVol(unknown, mounted), 0u);
  EXPECT_EQ(mounted, unknown);
  EXPECT_TRUE(logged(u"MRVVolMgr::GetVolPath: Fail to get volume path name for[" + unknown + u"]"));
}

}  // namespace volmgr_test
