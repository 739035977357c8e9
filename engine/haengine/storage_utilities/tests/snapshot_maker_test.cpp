#include "storage_utilities/snapshot_maker.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "vss_fixture.h"

namespace {

namespace vss = plat::vss;

class SnapshotMaker : public vss_fixture {
 protected:
  std::vector<vss::snapshot_prop_s> copies() {
    std::unique_ptr<vss::backup_components_c> c;
    EXPECT_EQ(vss::CreateVssBackupComponents(&c), 0);
    std::unique_ptr<vss::enum_object_c> e;
    EXPECT_EQ(c->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e), 0);
    std::vector<vss::snapshot_prop_s> out;
    vss::snapshot_prop_s p;
    uint32_t n = 0;
    while (e->Next(&p, &n) == 0 && n == 1) out.push_back(p);
    calls();
    return out;
  }
  std::u16string volume_name_of_c() {
    std::string name;
    EXPECT_TRUE(plat::get_volume_name_for_volume_mount_point("C:\\", &name));
    return plat::utf8_to_utf16(name);
  }
};

TEST_F(SnapshotMaker, AVolumeIsAddedOncePerExactPath) {
  snapshot_maker maker;
  for (const char16_t* v : {u"C:\\", u"C:\\", u"c:\\"}) maker.add_volume(v);
  EXPECT_EQ(maker.volumes(), (std::vector<std::u16string>{u"C:\\", u"c:\\"}));
}

TEST_F(SnapshotMaker, EachFailedStepCarriesItsResult) {
  struct row {
    const char* script;
    uint32_t result;
  };
  const row rows[] = {
      {"CreateVssBackupComponents 0x80070005 1\n", 0x80070005}, {"SetBackupState 0x80042301 1\n", 0x80042301},
      {"AddToSnapshotSet 0x8004230c 1\n", 0x8004230c},          {"PrepareForBackup 0x80042315 1\n", 0x80042315},
      {"DoSnapshotSet 0x80042306 1\n", 0x80042306},             {"IVssAsync::QueryStatus 0x80042314 1\n", 0x80042314},
      {"Query 0x80042308 1\n", 0x80042308},
  };
  for (const auto& r : rows) {
    script(r.script);
    calls();
    {
      snapshot_maker maker;
      maker.add_volume(u"C:\\");
      EXPECT_FALSE(maker.make_snapshot()) << r.script;
      EXPECT_EQ(uint32_t(maker.last_result()), r.result) << r.script;
    }
    // Without an interface the destruction calls nothing more.
    if (r.result == 0x80070005) {
      const auto log = calls();
      EXPECT_EQ(log, (std::vector<std::string>{"CreateVssBackupComponents"}));
    }
    // Whatever the failed maker made went with it.
    EXPECT_TRUE(copies().empty()) << r.script;
  }
}

TEST_F(SnapshotMaker, TheLaterCopyOfAVolumeIsKeptAndDestructionDeletesTheSet) {
  // A persistent copy of C: taken before.
  std::unique_ptr<vss::backup_components_c> c;
  ASSERT_EQ(vss::CreateVssBackupComponents(&c), 0);
  ASSERT_EQ(c->InitializeForBackup(), 0);
  ASSERT_EQ(c->SetContext(0x20019), 0);
  vss::id_s set, older;
  ASSERT_EQ(c->StartSnapshotSet(&set), 0);
  ASSERT_EQ(c->AddToSnapshotSet("C:\\", vss::software_provider, &older), 0);
  std::unique_ptr<vss::async_c> async;
  ASSERT_EQ(c->DoSnapshotSet(&async), 0);
  {
    snapshot_maker maker;
    maker.add_volume(u"C:\\");
    ASSERT_TRUE(maker.make_snapshot());
    const auto p = maker.snapshot_for_volume(volume_name_of_c());
    vss::id_s id;
    std::memcpy(static_cast<void*>(&id), &p.snapshot_id, sizeof id);
    EXPECT_NE(id, older);
    EXPECT_EQ(copies().size(), 2u);
    EXPECT_EQ(p.device_object.rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);
    const auto none = maker.snapshot_for_volume(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\");
    EXPECT_TRUE(none.device_object.empty());
    EXPECT_EQ(none.creation_time, 0);
  }
  const auto left = copies();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].snapshot_id, older);
}

TEST_F(SnapshotMaker, WithoutASnapshotNothingIsDeleted) {
  calls();
  {
    snapshot_maker maker;
    maker.add_volume(u"C:\\");
  }
  EXPECT_EQ(count_of(calls(), "DeleteSnapshots"), 0u);
}

}  // namespace
