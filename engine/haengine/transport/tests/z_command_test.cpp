#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

struct expected_s {
  int32_t type;
  int32_t timeout;
  const char* name;
  int32_t exec;
};

// The command vocabulary both ends rely on.
const expected_s expected[z_command_count] = {
    {0, 0, "None", 12},
    {1, 1800, "Run", 1},
    {2, 360, "Stop", 1},
    {3, 120, "GetNetInfo", 0},
    {4, 300, "GetFileList", 0},
    {5, 300, "GetDrives", 0},
    {6, 120, "Run", 0},
    {7, 120, "GetExcludes", 0},
    {8, 300, "GetScenarioState", 1},
    {9, 60, "NoConnectionToKid", 4},
    {10, 60, "ConnectionToKidRestored", 4},
    {11, 120, "Notification", 4},
    {12, 120, "SuspendReplica", 1},
    {13, 120, "Suspend", 1},
    {14, 60, "ResumeReplica", 1},
    {15, 60, "Resume", 1},
    {16, 60, "RotateReport", 1},
    {17, 10, "Synchronize", 1},
    {18, 10, "StopSync", 1},
    {19, 120, "SyncWithParent", 1},
    {20, 300, "GetRewindList", 1},
    {21, 10, "SnapshotError", 1},
    {22, 10, "SyncFinished", 1},
    {23, 10, "AllSyncFinished", 1},
    {24, 7200, "Rewind", 1},
    {25, 120, "AutoSync", 1},
    {26, 120, "RunAr", 1},
    {27, 120, "RunCdp", 1},
    {28, 120, "Authentication", 0},
    {29, 120, "StopHAScenario", 2},
    {30, 60, "StartHAScenario", 2},
    {31, 60, "StartIsAlive", 1},
    {32, 60, "StopIsAlive", 1},
    {33, 120, "WholeHostsSyncFinish", 1},
    {34, 60, "StartSwitchover", 1},
    {35, 60, "ResumeFileSending", 1},
    {36, 240, "GetVssSnapshotsInfo", 0},
    {37, 240, "ExposeVssSnapshot", 0},
    {38, 240, "DeleteVssSnapshot", 0},
    {39, 60, "AddUserEvent", 1},
    {40, 60, "AllReplDuringSyncFinish", 1},
    {41, 60, "GetHATimestamp", 2},
    {42, 1800, "Autodiscovery", 0},
    {43, 60, "HAAnnounceNetRes", 2},
    {44, 60, "HARecoverRes", 2},
    {45, 60, "HAReboot", 2},
    {46, 60, "HAChangeDNSFlag", 2},
    {47, 60, "HAMoveHAResources", 2},
    {48, 60, "HAChangesReplicated", 2},
    {49, 60, "HAIsAlive", 2},
    {50, 60, "HostPrepareToReboot", 0},
    {51, 10, "HostReboot", 0},
    {52, 60, "ReplicatorReboot", 1},
    {53, 240, "UnlockVssSnapshot", 1},
    {54, 30, "GetHostData", 0},
    {55, 30, "SetHAState", 2},
    {56, 60, "CompareTimeSettings", 1},
    {57, 60, "CleanUnconnectedReplicas", 1},
    {58, 60, "ReplicaOnUserEvent", 1},
    {59, 60, "SaveSystemState", 1},
    {60, 60, "SaveSystemStateResult", 1},
    {61, 360, "ReleaseHAResources", 1},
    {62, 360, "AddHAResources", 1},
    {63, 1800, "GetHAInfo", 0},
    {64, 120, "GetAllStates", 0},
    {65, 60, "SetManagerData", 0},
    {66, 60, "MountVssSnapshot", 0},
    {67, 60, "UnmountVssSnapshot", 0},
    {68, 120, "StoppedKid", 1},
    {69, 120, "CommandCdpValidate", 0},
    {70, 60, "StartFailover", 1},
    {71, 60, "CancelHostMaintenance", 1},
    {72, 1800, "AutoconfigReplicaDb", 0},
    {73, 120, "GetRegistryTree", 0},
    {74, 60, "SynchRegistry", 1},
    {75, 60, "GetSysSnapList", 0},
    {76, 60, "RestoreSystemState", 1},
    {77, 60, "RestoreSystemStateResult", 1},
    {78, 60, "QueryProcessStatus", 0},
    {79, 60, "GetHostEngineInformation", 0},
    {80, 60, "CheckIfCSinstalled", 0},
    {81, 60, "ClearTxf", 1},
    {82, 900, "GroupStartSwitchover", 6},
    {83, 900, "GroupStartFailover", 6},
    {84, 60, "GroupIfFailoverReady", 6},
    {85, 900, "GetHostVolumeInformation", 0},
    {86, 360, "P2VData", 1},
    {87, 360, "GetApplicationDefaultCfg", 0},
    {88, 60, "P2VClearRecoveryEnv", 0},
    {89, 360, "GetServiceList", 0},
    {90, 600, "GetBasicMachineInfo", 0},
    {91, 60, "OOBSyncFinished", 1},
    {92, 60, "StopARFromControlService", 0},
    {93, 60, "ExecuteAction", 0},
    {94, 1800, "p2v_Autodiscovery", 0},
    {95, 60, "DiskTopology", 0},
    {96, 60, "OfflineDisk", 0},
    {97, 60, "GetScenarioInfo", 0},
    {98, 60, "AttachDisk", 0},
    {99, 60, "DetachDisk", 0},
    {100, 120, "SetDNSStaticIP", 0},
    {101, 30, "SocketIsAliveCheck", 1},
    {102, 900, "CleanupCLoudResouces", 0},
    {103, 600, "VerifyRuntimeUpdatedConf", 0},
    {104, 600, "ApplyRuntimeUpdatedConf", 0},
    {105, 600, "GetHostInformation", 0},
    {106, 1800, "SetDiskLayout", 0},
    {107, 600, "CheckP2VScenarioState", 0},
    {108, 120, "GetOracleInstanceList", 0},
    {109, 300, "OracleDBAutodiscovery", 0},
    {110, 120, "GetSharedFolders", 0},
    {111, 600, "GetDiskLayoutMapping", 0},
    {112, 600, "P2VCSInfo", 0},
    {113, 600, "P2VRebotServer", 1},
    {114, 60, "NATCreateNewConnection", 9},
    {115, 10, "GetRewindProcessStatus", 0},
    {116, 1800, "AssureVMBootableQueryStatus", 0},
    {117, 1800, "AssureVMBootableStart", 0},
    {118, 1800, "AssureVMBootableStop", 0},
    {119, 120, "NotifyApplianceOperation", 0},
    {120, 120, "BmrGetStatus", 0},
    {121, 120, "PreSwitchOver", 1},
    {122, 120, "StartP2VFailover", 0},
    {123, 120, "StartCBTJob", 11},
    {124, 600, "GetCBTBitmap", 11},
    {125, 120, "StopCBTJob", 11},
    {126, 120, "ConfirmCBTBitmapFiles", 11},
    {127, 120, "VSSNotification", 11},
    {128, 120, "CBTGetNodelist", 11},
    {129, 120, "CBTMergebitmap", 11},
    {130, 120, "CBTSetpsybitmap", 11},
    {131, 120, "CBTGetpsybitmap", 11},
};

std::string temp_file(const char* name, const std::string& content) {
  char pattern[] = "/tmp/zcmd_test_XXXXXX";
  std::string path = std::string(mkdtemp(pattern)) + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  if (f) {
    fputs(content.c_str(), f);
    fclose(f);
  }
  return path;
}

void remove_temp(const std::string& path) {
  remove(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

// Puts the configured time-out of type 54 back after a test that changed it.
void restore_get_host_data() {
  cfg_file_c cfg;
  cfg.add_value("GetHostData", 30);
  z_command_c::init(&cfg);
}

}  // namespace

TEST(ZCommandTable, NamesTimeoutsAndCategories) {
  for (const expected_s& e : expected) {
    ASSERT_NE(z_command_c::name_by_type(e.type), nullptr) << e.type;
    EXPECT_STREQ(z_command_c::name_by_type(e.type), e.name) << e.type;
    EXPECT_EQ(z_command_c::timeout_by_type(e.type), e.timeout) << e.type;
    EXPECT_EQ(z_command_c::exec_by_type(e.type), e.exec) << e.type;
  }
  struct {
    int32_t type;
    const char* exec_name;
  } names[] = {{3, "Basic"}, {1, "Replicator"}, {29, "HA"}, {9, "Manager"},
               {82, ""},     {114, ""},         {123, ""},  {0, ""}};
  for (auto& n : names) EXPECT_STREQ(z_command_c::exec_name_by_type(n.type), n.exec_name) << n.type;
  for (int32_t outside : {-1, 132, 1000}) {
    EXPECT_EQ(z_command_c::name_by_type(outside), nullptr) << outside;
    EXPECT_EQ(z_command_c::exec_by_type(outside), 12) << outside;
    EXPECT_EQ(z_command_c::exec_name_by_type(outside), nullptr) << outside;
    EXPECT_EQ(z_command_c::timeout_by_type(outside), 0) << outside;
  }
  EXPECT_TRUE(z_command_c::init(nullptr));
  EXPECT_STREQ(z_command_c::name_by_type(6), "Run");
}

TEST(ZCommandTable, OperationMessageIds) {
  struct {
    int32_t position;
    const char* id;
  } cases[] = {{0, "CMD0001"},   {60, "CMD0101"},  {61, "CMD0100"}, {101, "CMD0104"},
               {116, "CMD0102"}, {117, "CMD0103"}, {1, nullptr},    {59, nullptr}};
  for (auto& c : cases) {
    if (c.id) EXPECT_STREQ(z_command_c::cmd_id_name(c.position), c.id) << c.position;
    else EXPECT_EQ(z_command_c::cmd_id_name(c.position), nullptr) << c.position;
  }
}

TEST(ZCommandTable, ConfiguredTimeoutsFollowCommandNames) {
  struct {
    const char* text;
    int32_t timeout;
  } cases[] = {
      {"GetHostData = 120\n", 120},
      {"gethostdata = 120\n", 120},
      {"group Other\nGETHOSTDATA = 45\n", 45},
      {"gethostdata = abc\n", 0},
  };
  for (auto& c : cases) {
    std::string path = temp_file("haengine.cfg", c.text);
    {
      cfg_file_c cfg;
      ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true)) << c.text;
      EXPECT_TRUE(z_command_c::init(&cfg));
      EXPECT_EQ(z_command_c::timeout_by_type(54), c.timeout) << c.text;
      z_command_c cmd(54, 'P', 0);
      EXPECT_EQ(cmd.timeout(), static_cast<uint32_t>(c.timeout)) << c.text;
      EXPECT_EQ(z_command_c::timeout_by_type(3), 120) << c.text;
    }
    remove_temp(path);
    restore_get_host_data();
  }
  EXPECT_EQ(z_command_c::timeout_by_type(54), 30);

  // Without a file given, the process's configuration is searched.
  {
    cfg_file_c process_cfg;
    process_cfg.add_value("GetHostData", 77);
    EXPECT_TRUE(z_command_c::init(nullptr));
    EXPECT_EQ(z_command_c::timeout_by_type(54), 77);
  }
  restore_get_host_data();
  EXPECT_TRUE(z_command_c::init(nullptr));
  EXPECT_EQ(z_command_c::timeout_by_type(54), 30);
}

TEST(ZCommandTable, StoreNamesComeAfterTheConfiguration) {
  std::string mess = temp_file("mess.txt",
                               "$set 1\n$ Manager:Info:start\n\"CMD0001\" \"StartScenario\"\n"
                               "$ Manager:Info:end\n");
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(mess.c_str()));
  cfg_file_c cfg;
  cfg.add_value("Run", 99);
  EXPECT_TRUE(z_command_c::init(&cfg));
  EXPECT_STREQ(z_command_c::name_by_type(1), "StartScenario");
  EXPECT_EQ(z_command_c::timeout_by_type(1), 99);
  EXPECT_STREQ(z_command_c::name_by_type(2), "Stop");
  message_store_edit_c().clear();
  remove_temp(mess);

  // Back to the table's own name and time-out.
  std::string back = temp_file("mess.txt",
                               "$set 1\n$ Manager:Info:start\n\"CMD0001\" \"Run\"\n$ Manager:Info:end\n");
  ASSERT_TRUE(message_store_c::load(back.c_str()));
  cfg_file_c restore;
  restore.add_value("StartScenario", 1800);
  restore.add_value("Run", 1800);
  EXPECT_TRUE(z_command_c::init(&restore));
  EXPECT_STREQ(z_command_c::name_by_type(1), "Run");
  EXPECT_EQ(z_command_c::timeout_by_type(1), 1800);
  message_store_edit_c().clear();
  remove_temp(back);
}

TEST(ZCommand, ConstructionAndWireForm) {
  z_command_c cmd(1, 'R', 2);
  EXPECT_EQ(cmd.get_type(), 1);
  EXPECT_FALSE(cmd.is_answer());
  EXPECT_EQ(cmd.timeout(), 1800u);
  z_command_c next(1, 'R', 2);
  EXPECT_NE(next.id(), cmd.id());
  cmd.data()->add_generic_value("Scenario", 5u);

  base_serial_data_c out;
  ASSERT_TRUE(cmd._serialize(out));
  std::string text(reinterpret_cast<const char*>(out.get_data()) + 4, out.get_size() - 5);
  EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n<Gen Scenario=\"5\">\n\t<Inf Route=\"82\" RecipId=\"2\" "
                  "FromId=\"0\" Timeout=\"1800\" Id=\"" + std::to_string(cmd.id()) +
                  "\" Type=\"1\" Ans=\"False\"/>\n</Gen>\n");

  out.rewind();
  z_command_c back;
  EXPECT_EQ(back.get_type(), 132);
  ASSERT_TRUE(back._unserialize(out));
  EXPECT_EQ(back.get_type(), 1);
  EXPECT_EQ(back.id(), cmd.id());
  EXPECT_FALSE(back.is_answer());
  EXPECT_EQ(back.route(), 'R');
  EXPECT_EQ(back.timeout(), 1800u);

  // No type: 132 with time-out 0, and so on the wire.
  z_command_c none;
  base_serial_data_c none_out;
  ASSERT_TRUE(none._serialize(none_out));
  std::string none_text(reinterpret_cast<const char*>(none_out.get_data()) + 4, none_out.get_size() - 5);
  EXPECT_NE(none_text.find("Route=\"63\" RecipId=\"0\" FromId=\"0\" Timeout=\"0\""), std::string::npos);
  EXPECT_NE(none_text.find("Type=\"132\" Ans=\"False\""), std::string::npos) << none_text;
  z_command_c outside(500, 'P', 0);
  EXPECT_EQ(outside.timeout(), 0u);
}

TEST(ZCommand, MissingCommandAttributesFail) {
  const char* texts[] = {
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"1\" Type=\"3\" Ans=\"True\"/>",
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"1\" Id=\"4\" Ans=\"True\"/>",
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"1\" Id=\"4\" Type=\"3\"/>",
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Id=\"4\" Type=\"3\" Ans=\"True\"/>",
  };
  for (const char* inf : texts) {
    std::string text = std::string("<?xml version=\"1.0\"?>\n<Gen>\n\t") + inf + "\n</Gen>\n";
    base_serial_data_c in;
    in.append_string(text.c_str());
    in.rewind();
    z_command_c cmd;
    EXPECT_FALSE(cmd._unserialize(in)) << inf;
  }
}

TEST(ZCommand, CopyTakesTheCommandFields) {
  z_command_c cmd(54, 'P', 0);
  cmd.set_answer(true);
  cmd.data()->add_generic_value("V", 1);
  z_command_c other;
  EXPECT_TRUE(other.copy(cmd));
  EXPECT_EQ(other.get_type(), 54);
  EXPECT_EQ(other.id(), cmd.id());
  EXPECT_TRUE(other.is_answer());
  EXPECT_TRUE(other.data()->get_generic_value("V"));
  z_command_c constructed(cmd);
  EXPECT_EQ(constructed.id(), cmd.id());
  EXPECT_TRUE(constructed.is_answer());
  // Through the message base only header and values move.
  z_command_c base_only;
  EXPECT_TRUE(base_only.z_c::copy(static_cast<const z_c&>(cmd)));
  EXPECT_EQ(base_only.get_type(), 132);
}

TEST(ZCommand, CreateAnswer) {
  struct {
    const char* what;
    int32_t type;
    int32_t route;
    uint64_t from;
    uint64_t given;
    bool answered;
    int32_t answer_route;
    uint64_t answer_recipient;
  } cases[] = {
      {"group command", 82, 'R', 5, 0, true, 'P', 0},
      {"group command, recipient given", 83, 'R', 5, 9, true, 'P', 0},
      {"known sender", 3, 'R', 7, 0, true, 'R', 7},
      {"given recipient wins", 3, 'R', 7, 4, true, 'R', 4},
      {"GetAllStates without sender", 64, 'R', 0, 0, true, 'R', 0},
      {"HA point to point", 29, 'P', 0, 0, true, 'R', 0},
      {"HA routed without sender", 29, 'R', 0, 0, false, 0, 0},
      {"NAT point to point", 114, 'P', 0, 0, true, 'R', 0},
      {"replicator without sender", 1, 'R', 0, 0, false, 0, 0},
      {"replicator, recipient given", 1, 'R', 0, 6, true, 'R', 6},
  };
  for (auto& c : cases) {
    z_command_c cmd(c.type, c.route, 1);
    cmd.set_from_id(c.from);
    cmd.data()->add_generic_value("Request", 1);
    std::unique_ptr<z_command_c> answer(cmd.create_answer(c.given));
    ASSERT_EQ(answer != nullptr, c.answered) << c.what;
    if (!answer) continue;
    EXPECT_TRUE(answer->is_answer()) << c.what;
    EXPECT_EQ(answer->get_type(), c.type) << c.what;
    EXPECT_EQ(answer->id(), cmd.id()) << c.what;
    EXPECT_EQ(answer->route(), c.answer_route) << c.what;
    EXPECT_EQ(answer->recipient_id(), c.answer_recipient) << c.what;
    EXPECT_EQ(answer->timeout(), static_cast<uint32_t>(z_command_c::timeout_by_type(c.type))) << c.what;
    EXPECT_FALSE(answer->data()->get_generic_value("Request")) << c.what;
    // Answers are never answered.
    EXPECT_EQ(answer->create_answer(3), nullptr) << c.what;
  }
}

TEST(ZCommand, UserNameOfTheCommand) {
  z_data_c d;
  utl_stream_c out("stale", 5);
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "");
  d.add_generic_value("cmd_user_name_ex", "");
  d.add_generic_value("cmd_user_name", "");
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "");

  std::string mess = temp_file("mess.txt",
                               "$set 1\n$ General:Info:start\n\"IG06001\" \"Requested by %1\"\n"
                               "$ General:Info:end\n");
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(mess.c_str()));
  d.add_generic_value("cmd_user_name", "alice");
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "Requested by alice");
  d.add_generic_value("cmd_user_name_ex", "Bob from the console");
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "Bob from the console");
  message_store_edit_c().clear();
  remove_temp(mess);
}
