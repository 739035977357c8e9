#include "transport/z_command.h"

#include <cstdio>
#include <cstring>

#include "tlog/zktr.h"
#include "transport_internal.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

struct command_info_s {
  int32_t type;
  int32_t timeout;
  char name[64];
  int32_t exec;
};

// Filled before the listening port opens, read-only afterwards.
command_info_s g_commands[z_command_count] = {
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

const char* const g_exec_names[12] = {"Basic", "Replicator", "HA", "Rewinder", "Manager", "", "",
                                      "", "", "", "", ""};

bool in_table(int32_t type) { return type >= 0 && type < z_command_count; }

// The configured value of a key: the top level, then the groups in order.
cfg_value_c* configured(cfg_file_c* config, const char* name) {
  if (!config) return cfg_find_value(name, nullptr);
  if (cfg_value_c* v = config->find_value(name, nullptr)) return v;
  for (cfg_file_group_c* g = config->first_group(); g; g = config->next_group())
    if (cfg_value_c* v = g->find_value(name)) return v;
  return nullptr;
}

}  // namespace

// ---- the table ----

bool z_command_c::init(cfg_file_c* config) {
  ZKTR_ENTRY("z_command_c::init");
  for (int32_t i = 0; i < z_command_count; ++i) {
    command_info_s& c = g_commands[i];
    if (c.type != i) {
      ZKTR_PRINT(TR_ERROR, "Command type %d doesn't match its index in the commands info array %d\n",
                 c.type, i);
      return false;
    }
    if (!c.name[0]) {
      ZKTR_PRINT(TR_ERROR, "Command name isn't specified for command at index %d.\n", i);
      return false;
    }
    if (strchr(c.name, ' ')) {
      ZKTR_PRINT(TR_ERROR, "Invalid command name %s. Command name can't have spaces in it\n",
                 c.name);
      return false;
    }
    if (cfg_value_c* v = configured(config, c.name))
      c.timeout = static_cast<int32_t>(v->as_uint());
    if (i == 1 || i == 2 || i == 17) {
      char id[16];
      snprintf(id, sizeof id, "CMD%04u", static_cast<unsigned>(i));
      utl_stream_c text;
      if (transport_n::store_text(id, text)) {
        strncpy(c.name, text.c_str(), sizeof c.name - 1);
        c.name[sizeof c.name - 1] = '\0';
      }
    }
  }
  return true;
}

const char* z_command_c::name_by_type(int32_t type) {
  return in_table(type) ? g_commands[type].name : nullptr;
}

int32_t z_command_c::timeout_by_type(int32_t type) {
  return in_table(type) ? g_commands[type].timeout : 0;
}

int32_t z_command_c::exec_by_type(int32_t type) {
  return in_table(type) ? g_commands[type].exec : z_command_no_exec;
}

const char* z_command_c::exec_name_by_type(int32_t type) {
  if (!in_table(type)) return nullptr;
  int32_t exec = g_commands[type].exec;
  return exec >= 0 && exec < 12 ? g_exec_names[exec] : "";
}

const char* z_command_c::cmd_id_name(int32_t position) {
  switch (position) {
    case 0: return "CMD0001";
    case 60: return "CMD0101";
    case 61: return "CMD0100";
    case 101: return "CMD0104";
    case 116: return "CMD0102";
    case 117: return "CMD0103";
    default: return nullptr;
  }
}

// ---- z_command_c ----

z_command_c::z_command_c(int32_t type, int32_t route, uint64_t recipient_id)
    : z_c(route, recipient_id), _id(utl_n::sequential_number()), _type(type) {
  if (in_table(type)) _timeout = static_cast<uint32_t>(g_commands[type].timeout);
}

z_command_c::z_command_c() : z_c(), _id(utl_n::sequential_number()), _type(z_command_count) {}

z_command_c::z_command_c(const z_command_c& other)
    : z_c(other), _id(other._id), _type(other._type), _answer(other._answer) {}

z_command_c::~z_command_c() = default;

bool z_command_c::to_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_command_c::to_xml");
  return z_c::to_xml(item) && item->set_attribute("Id", static_cast<unsigned long long>(_id)) &&
         item->set_attribute("Type", static_cast<int>(_type)) &&
         item->set_attribute("Ans", _answer);
}

bool z_command_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_command_c::from_xml");
  if (!z_c::from_xml(item)) return false;
  labeled_value_c* v = item->find_attribute("Id");
  if (!v) return false;
  _id = v->as_uint64();
  if (!(v = item->find_attribute("Type"))) return false;
  _type = static_cast<int32_t>(v->as_uint());
  if (!(v = item->find_attribute("Ans"))) return false;
  _answer = v->as_bool();
  return true;
}

bool z_command_c::copy(const z_command_c& other) {
  ZKTR_ENTRY("z_command_c::copy");
  if (!z_c::copy(other)) return false;
  _type = other._type;
  _id = other._id;
  _answer = other._answer;
  return true;
}

z_command_c* z_command_c::create_answer(uint64_t recipient_id) const {
  ZKTR_ENTRY("z_command_c::create_answer");
  if (_answer) return nullptr;
  int32_t exec = exec_by_type(_type);
  z_command_c* answer;
  if (exec == 6) {
    answer = new z_command_c(_type, 'P', 0);
  } else {
    if (_type == 64 || (exec == 2 && _route == 'P') || (exec == 9 && _route == 'P') ||
        _from_id != 0) {
      if (recipient_id == 0) recipient_id = _from_id;
    } else if (recipient_id == 0) {
      return nullptr;
    }
    answer = new z_command_c(_type, 'R', recipient_id);
  }
  answer->_answer = true;
  answer->_id = _id;
  return answer;
}

void apply_cmd_user_name(z_data_c& data, utl_stream_c& out) {
  ZKTR_ENTRY("apply_cmd_user_name");
  out.truncate(0);
  utl_stream_c name;
  if (data.get_generic_value("cmd_user_name_ex", name) && name.is_not_empty()) {
    out << name;
    return;
  }
  if (data.get_generic_value("cmd_user_name", name) && name.is_not_empty()) {
    message_c message("IG06001");
    message << name;
    out << message.text();
  }
}
