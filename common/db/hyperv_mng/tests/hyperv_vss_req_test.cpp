// The Hyper-V writer's requestor over the host's VSS stand-in: the writer's
// file list, and a machine's copy backup through the maker's provider (the
// bookmark provider's stand-in registered under that provider's id), which
// sees the requestor's event while the volumes are added.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_vss_req.h"
#include "named_event/named_event.h"
#include "named_event/vss_bookmark_provider.h"
#include "platform/host_root.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"

namespace {

const char* const vm = "5E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6";
const std::string writer = "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
                           "\tinstance={11111111-2222-3333-4444-555555555555}\n";

class hyperv_vss_req_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/vss");
    std::ofstream(_root + "/volumes.cfg")
        << "C: = drives/C\nD: = drives/D\nVolume{0c0c0c0c-0000-0000-0000-00000000000c} = drives/C\n"
        << "Volume{0d0d0d0d-0000-0000-0000-00000000000d} = drives/D\n"
        << "Volume{0e0e0e0e-0000-0000-0000-00000000000e} = drives/D/mnt/e\n";
    for (const char* d : {"/drives/C/VMs", "/drives/D/VMs", "/drives/D/mnt/e"}) plat::make_dirs(_root + d);
    std::ofstream(_root + "/vss/settings.cfg") << "bookmark_provider = {564f2dcc-1817-4292-b4fc-0988b29fc840}\n";
    std::ofstream(_root + "/vss/calls.log");
    plat::register_vss_bookmark_provider(1000);
  }
  void TearDown() override {
    plat::unregister_vss_bookmark_provider();
    host_root_fixture::TearDown();
  }
  void writers(const std::string& text) const { std::ofstream(_root + "/vss/writers.cfg") << text; }
  std::string log() const {
    std::ifstream in(_root + "/vss/calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(hyperv_vss_req_test, no_hyperv_writer) {
  writers("writer\tname=SqlServerWriter\tclass={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}"
          "\tinstance={22222222-2222-3333-4444-555555555555}\ncomponent\tname=" +
          std::string(vm) + "\tfile=C:\\VMs\\a.vhdx\n");
  hyperv_vss_req_c req;
  utl_stream_c set;
  set << "old";
  ASSERT_GE(req.GetSnapshotSetID(vm, set), 0);
  const std::string id = set.c_str();
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(id.front(), '{');
  EXPECT_EQ(id.back(), '}');
  for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'z') << id;
  EXPECT_TRUE(req.volumes().empty());
  {
    trace_capture_c trace;
    EXPECT_EQ(req.TriggerSnapshot(vm), plat::com::E_FAIL);
    EXPECT_NE(trace.text().find("volume list is empty"), std::string::npos) << trace.text();
  }
  EXPECT_NE(log().find("AbortBackup"), std::string::npos) << log();
  utl_stream_c list;
  EXPECT_EQ(hyperv_vss_req_c::GetVMFileList(vm, list), plat::com::E_FAIL);
  EXPECT_EQ(hyperv_vss_req_c::GetVMFileList(nullptr, list), plat::com::E_FAIL);
  // Never before a set was started.
  hyperv_vss_req_c fresh;
  EXPECT_EQ(fresh.TriggerSnapshot(vm), plat::com::E_FAIL);
}

TEST_F(hyperv_vss_req_test, the_file_list) {
  writers(writer + "component\tname=" + vm + "\tfile=C:\\VMs\\a.vhdx\tfile=C:\\VMs\\a.xml\tdbfile=c:\\vms\\A.VHDX\n" +
          "component\tname=odd&<name>\tfile=D:\\VMs\\b&c.vhd\n");
  struct row {
    const char* vm;
    int32_t result;
    const char* text;
  } rows[] = {
      {vm, 0,
       "<vm_filelist><vm uuid=\"5E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6\"><vm_file>C:\\VMs\\a.vhdx</vm_file>"
       "<vm_file>C:\\VMs\\a.xml</vm_file></vm></vm_filelist>"},
      {"5e3c8a44-1b2d-4c6e-9f70-a1b2c3d4e5f6", 0,
       "<vm_filelist><vm uuid=\"5E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6\"><vm_file>C:\\VMs\\a.vhdx</vm_file>"
       "<vm_file>C:\\VMs\\a.xml</vm_file></vm></vm_filelist>"},
      {"", 0,
       "<vm_filelist><vm uuid=\"5E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6\"><vm_file>C:\\VMs\\a.vhdx</vm_file>"
       "<vm_file>C:\\VMs\\a.xml</vm_file></vm><vm uuid=\"odd&amp;&lt;name&gt;\"><vm_file>D:\\VMs\\b&amp;c.vhd"
       "</vm_file></vm></vm_filelist>"},
      {"6E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6", plat::com::E_FAIL, "<vm_filelist>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.vm);
    utl_stream_c out;
    out << "stale";
    EXPECT_EQ(hyperv_vss_req_c::GetVMFileList(r.vm, out), r.result);
    EXPECT_STREQ(out.c_str(), r.text);
  }
  utl_stream_c through;
  EXPECT_EQ(hyperv_mng_n::get_vm_file_list(vm, through), 0);
}

TEST_F(hyperv_vss_req_test, a_machines_copy_backup) {
  // Two files on C:, a recursive folder on D: with a volume mounted on D:,
  // a file on a drive the host does not have.
  writers(writer + "component\tname=" + vm + "\tpath=" + vm +
          "\tfile=C:\\VMs\\a.vhdx\tfile=C:\\VMs\\a.xml\trfile=D:\\VMs\\\tfile=Q:\\VMs\\q.vhd\n" +
          "component\tname=other\tfile=C:\\Other\\o.vhd\n");
  hyperv_vss_req_c req;
  utl_stream_c set;
  {
    trace_capture_c trace;
    ASSERT_GE(req.GetSnapshotSetID(vm, set), 0);
    ASSERT_EQ(req.volumes().size(), 3u) << trace.text();
  }
  // The bookmark's two events: the provider knows the set for the engine's
  // only when the requestor's event lived while the volumes were added.
  plat::named_event_c bookmark, done;
  ASSERT_TRUE(bookmark.open(std::string("Global\\") + set.c_str()));
  ASSERT_TRUE(done.open(std::string("Global\\") + set.c_str() + "_DONE"));
  done.set();
  {
    trace_capture_c trace;
    EXPECT_EQ(req.TriggerSnapshot(vm), 0) << trace.text();
  }
  EXPECT_TRUE(bookmark.is_set());
  plat::named_event_c requestor;
  EXPECT_FALSE(requestor.open_existing(hyperv_mng_n::maker_requestor_event));
  const std::string calls = log();
  EXPECT_NE(calls.find("AddComponent"), std::string::npos) << calls;
  size_t added = 0;
  for (size_t at = calls.find("AddToSnapshotSet {564F2DCC-1817-4292-B4FC-0988B29FC840}"); at != std::string::npos;
       at = calls.find("AddToSnapshotSet {564F2DCC", at + 1))
    ++added;
  EXPECT_EQ(added, 3u) << calls;
  for (const char* step : {"SetBackupState", "PrepareForBackup", "DoSnapshotSet", "BackupComplete"})
    EXPECT_NE(calls.find(step), std::string::npos) << step << "\n" << calls;
  EXPECT_EQ(calls.find("AbortBackup"), std::string::npos) << calls;

  // A refused step aborts the backup with its result.
  std::ofstream(_root + "/vss/script.cfg") << "DoSnapshotSet 0x80042306 1\n";
  hyperv_vss_req_c again;
  ASSERT_GE(again.GetSnapshotSetID(vm, set), 0);
  EXPECT_EQ(again.TriggerSnapshot(vm), int32_t(0x80042306));
  EXPECT_NE(log().find("AbortBackup"), std::string::npos);
}

}  // namespace
