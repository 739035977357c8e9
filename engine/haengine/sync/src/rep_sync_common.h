// What the parts of the synchronisation manager share: the management side's
// index, the synchronised state a host records, session numbers and the small
// texts of the trace.
#pragma once
#include <cstdint>
#include <string>

#include "scenario_conf/scenario_conf.h"

class z_command_c;

namespace rep_sync_n {

// The management side's index: -2 held in 32 bits as the engines write it, or in 64.
bool from_management_side(uint64_t from);

inline constexpr uint64_t master_index = scenario_conf_c::master_index;

// Whether, and since when, this host is synchronised with its parent: the
// ".qv" file of disk mode and the state files of the integrated products.
void record_sync_state(scenario_conf_c* conf, uint64_t host, bool synced);

// A synchronisation session's number. A replica may still be ending a run of
// the parent's previous process when a restarted parent begins its own, so
// numbers differ from one process to the next, not only within one.
uint32_t new_sync_session_number();

inline constexpr int32_t scenario_suspended = 2;
inline constexpr int32_t scenario_ar_test = 3;
inline constexpr int32_t scenario_suspended_on_reboot = 4;

// A root directory that is a whole volume: a drive ("E:", "E:/") or a
// volume GUID root.
bool is_whole_volume(const char* path);
std::string message_word(const char* id);
bool root_dir_exists(const std::string& path);
const char* yes_no(bool b);
std::string data_text(z_command_c& command);

}  // namespace rep_sync_n
