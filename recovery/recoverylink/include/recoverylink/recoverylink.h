// The recovery connector's nine exports, as the recovery wizard loads them by
// name from librecoverylink.so: the firewall switch-off, the engine started and
// stopped as a plain process, its version, and the progress of a bare-metal
// restore as records that only destroy_scenario_stats frees.
//
//   void* lib = dlopen("librecoverylink.so", RTLD_NOW);
//   auto init = reinterpret_cast<bool (*)()>(dlsym(lib, "initialize"));
#pragma once
#include <cstdint>

extern "C" {

struct bmr_root_dir_stats_s {
  char16_t* name;  // empty text when the statistics carry none
  int64_t total_bytes;
  int64_t synced_bytes;
};

struct bmr_scenario_stats_s {
  uint32_t scenario_id;
  char16_t* scenario_name;  // null without "scen_name"
  int32_t status;           // 1 restore running, 2 synchronisation finished, 3 no progress
  char16_t* master_host_name;
  uint32_t root_dir_count;
  bmr_root_dir_stats_s* root_dirs;  // null when there are none
};

// A process handle is the child's pidfd (as an intptr_t); 0 is none.
typedef intptr_t recoverylink_process_t;

#define RECOVERYLINK_API __attribute__((visibility("default")))

RECOVERYLINK_API bool initialize();
RECOVERYLINK_API bool uninitialize();
RECOVERYLINK_API uint32_t disable_firewall(bool show, int32_t kill);
RECOVERYLINK_API uint32_t launch_engine(bool show, const char16_t* path, recoverylink_process_t* process);
RECOVERYLINK_API uint32_t terminate_engine(recoverylink_process_t process);
RECOVERYLINK_API bool get_tdx_engine_version(int32_t* major, int32_t* minor, int32_t* third, int32_t* fourth,
                                             char16_t* full_version);
RECOVERYLINK_API bmr_scenario_stats_s* pull_progress_status();
RECOVERYLINK_API bmr_scenario_stats_s* pull_progress_status_ex(const char* host);
RECOVERYLINK_API void destroy_scenario_stats(bmr_scenario_stats_s** stats);
}
