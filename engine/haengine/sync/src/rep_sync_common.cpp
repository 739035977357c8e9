/*
 * Small helpers shared by the synchronisation manager's sources: they recognise the management
 * side, save the synchronised state, number sessions and test or format paths and messages.
 */
#include "rep_sync_common.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "scenario_conf/host_index.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/stats_saver.h"
#include "stats/sync_stats.h"
#include "sync/changed_files.h"
#include "sync/root_flush.h"
#include "sync_routes.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"

namespace rep_sync_n {

bool from_management_side(uint64_t from) { return from == host_index_n::manager || from == ~uint64_t{1}; }

// Disk mode writes its own state file whatever the products. The second saver is used only if at
// least one of the two integrated products is set in the scenario.
void record_sync_state(scenario_conf_c* conf, uint64_t host, bool synced) {
  if (!conf) return;
  const int64_t now = plat::wall_time_s();
  if (utl_n::is_disk_run_mode()) stats_saver_c(conf, host, ".qv").save_sync_state(host, synced, now);
  vkf_value_c q5q, vossmere;
  if (!conf->get_scenario_data(scenario_row::keldrane_q5q_integrated, q5q).as_bool() &&
      !conf->get_scenario_data(scenario_row::vossmere_integrated, vossmere).as_bool())
    return;
  stats_saver_ex_c saver(conf, host);
  // Only the out-of-step state needs the lock, and it is created before that state is saved.
  if (!synced) stats_saver_mgr_c::instance().create_lock(saver.scenario_id(), saver.root_dir());
  saver.save_sync_state(host, synced, now);
}

// The random base is drawn once per process and the sum wraps at 32 bits. Zero is skipped because
// the manager uses it for "no session": base 0xFFFFFFFF plus 1 gives 0, so another sequential
// number is taken.
uint32_t new_sync_session_number() {
  static const uint32_t process_base = static_cast<uint32_t>(std::random_device()());
  const uint32_t n = process_base + utl_n::sequential_number();
  return n != 0 ? n : process_base + utl_n::sequential_number();
}

// "E:" and "E:/" pass on length alone, while "E:/data" goes on to the volume GUID test and fails
// there. A null path is no volume.
bool is_whole_volume(const char* path) {
  if (!path) return false;
  const size_t n = std::strlen(path);
  if (n >= 2 && n <= 3 && path[1] == ':' && (n == 2 || path[2] == '/' || path[2] == '\\')) return true;
  return path_n::is_volume_guid_path(path, false);
}

std::string message_word(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  // A stream without text gives a null pointer, from which a string must not be built.
  return text.c_str() ? text.c_str() : "";
}

bool root_dir_exists(const std::string& path) {
  std::string host;
  struct stat st{};
  // The status call follows symbolic links, so a link to a directory counts as an existing root.
  return plat::map_engine_path(path, &host, false) && plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, 0) == 0 &&
         S_ISDIR(st.st_mode);
}

const char* yes_no(bool b) { return b ? "ok" : "in error"; }

std::string data_text(z_command_c& command) {
  utl_stream_c text;
  if (command.data()) command.data()->save_to_stream(text, false);
  return text.c_str();
}

}  // namespace rep_sync_n
