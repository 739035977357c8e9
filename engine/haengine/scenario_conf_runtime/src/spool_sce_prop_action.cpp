/*
 * Checks and carries out a change of the directory a host spools to. verify() first asks _usable()
 * whether the received directory is allowed and can be created, then holds the present spool size
 * against the received limit and the free disk space against the received minimum, ending at the
 * first failure. update() does nothing when the running and the received directory agree;
 * otherwise it switches the journal directory on the master and then the spool directory. Both
 * methods read directories through spool_directory(), and the running configuration is read under
 * the scenario's configuration lock.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "scenario_conf_runtime/sce_prop_runtime.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// A missing configuration and an unreadable value both come back as an empty string, which
// _usable() refuses.
std::string spool_directory(scenario_conf_c* conf, uint64_t host) {
  if (!conf) return std::string();
  utl_stream_c out;
  if (!conf->get_spool_directory(out, host)) return std::string();
  return std::string(out.c_str(), out.length());
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The place the directory names, with '/' and without "." and "..":
// "D:\x\..\data\spool" lies in "D:/data".
std::string resolved(const std::string& directory) {
  // The buffer has at least one byte more than the text, and the zero fill terminates it, so it
  // can be normalized in place and read back as a C string.
  std::vector<char> buffer(std::max(directory.size() + 1, size_t{path_n::max_path}), 0);
  std::copy(directory.begin(), directory.end(), buffer.begin());
  for (char& c : buffer)
    if (c == '\\') c = '/';
  path_n::_normalize_path(buffer.data(), buffer.size());
  return buffer.data();
}

// Inside the root: longer than it, the same up to its length (any letter
// case, either separator: root directories are kept with '/', user input
// has '\\') and a separator right after.
bool lies_inside(const std::string& directory, const char* root) {
  if (!root || !*root) return false;
  std::string r = resolved(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  const std::string d = resolved(directory);
  // With the root "D:/data" n is 7: "D:/data/spool" has '/' at position 7 and goes on to the
  // comparison, "D:/database" has 'b' there and "D:/data" itself is too short, so both count as
  // outside.
  const size_t n = r.size();
  if (n == 0 || d.size() <= n || !is_separator(d[n])) return false;
  return utl_n::utf8_prefix_strnicmp(r.c_str(), d.substr(0, n).c_str()) == 0;
}

}  // namespace

bool spool_sce_prop_action_c::_usable(const char* directory) {
  ZKTR_ENTRY("spool_sce_prop_action_c::_usable");
  const std::string dir(directory ? directory : "");
  if (_received->application() == VKF_APP_FULL_SYSTEM) {
    // A whole volume such as "C:\" cannot hold the spool of a full system.
    if (dir.size() < 4) return false;
  } else if (_property.host_index == scenario_conf_c::master_index) {
    // With a mixed tree, one root directory of the master around the spool is enough to refuse it.
    if (_received->_check_mixed_tree(nullptr)) {
      const uint64_t roots = _received->master_root_dir_count();
      for (uint64_t i = 0; i < roots; ++i)
        if (lies_inside(dir, _received->get_root_dir_path(i, scenario_conf_c::master_index))) return false;
    }
  }
  // A leading '/' or '~' is refused even where is_full_path_name() would accept the path.
  if (dir.empty() || !path_n::is_full_path_name(dir.c_str()) || dir[0] == '/' || dir[0] == '~') return false;
  // Creation comes last, so a path refused by a rule above leaves nothing on the disk; an accepted
  // one stays there even if verify() fails later.
  return file_manipulation_n::create_directory(dir.c_str(), false, true);
}

int32_t spool_sce_prop_action_c::verify(sce_prop_failures_t& failures) {
  ZKTR_ENTRY("spool_sce_prop_action_c::verify");
  const std::string dir = spool_directory(_received, _property.host_index);
  if (!_usable(dir.c_str())) {
    _fail_with(failures, "CR00007", {dir});
    return failed;
  }
  // Without a spool directory or statistics in the running scenario there is nothing to measure,
  // and both thresholds go unchecked.
  if (_scenario->spool_dir().empty()) return done;
  spool_stats_c* spool = _scenario->stats.spool_stats();
  if (!spool) return done;
  const int64_t size = spool->get_size();
  vkf_value_c threshold;
  _received->get_host_data(host_row::spool_space_threshold, _property.host_index, threshold);
  // The threshold counts in units of 1048576 bytes: 512 gives 536870912. Widening before the
  // multiplication matters from 4096 on, where the product no longer fits 32 bits. An unreadable
  // threshold becomes 0, which means no limit.
  const uint64_t limit = threshold.lookup_failed() ? 0 : static_cast<uint64_t>(threshold.as_uint()) * 1048576ull;
  if (limit != 0 && size > 0 && limit < static_cast<uint64_t>(size)) {
    _reported_index = static_cast<int32_t>(host_row::spool_space_threshold);
    char text[utl_n::number_text_size + 8] = {};
    _fail_with(failures, "ER00002", {utl_n::bytes_as_text(limit, text)});
    return failed;
  }
  vkf_value_c free_threshold;
  _received->get_host_data(host_row::free_space_threshold, _property.host_index, free_threshold);
  // An unreadable minimum becomes 0 and is met by any amount of free space, but the disk query
  // below still has to succeed.
  const uint64_t wanted = free_threshold.lookup_failed() ? 0 : free_threshold.as_uint64();
  uint64_t available = 0;
  // The disk query takes a path of this host, not an engine path.
  std::string host_dir;
  if (!plat::map_engine_path(dir, &host_dir, false) ||
      !utl_n::get_disk_free_space(host_dir.c_str(), &available, nullptr)) {
    _reported_index = static_cast<int32_t>(host_row::free_space_threshold);
    _fail_with(failures, "ER09003", {dir});
    return failed;
  }
  if (available < wanted) {
    _reported_index = static_cast<int32_t>(host_row::free_space_threshold);
    char text[utl_n::number_text_size + 8] = {};
    _fail_with(failures, "ER00003", {utl_n::bytes_as_text(available, text)});
    return failed;
  }
  return done;
}

int32_t spool_sce_prop_action_c::update(sce_prop_failures_t& failures) {
  ZKTR_ENTRY("spool_sce_prop_action_c::update");
  std::string current;
  {
    // A reload frees the running configuration once its lock is let go.
    mtk_lock_c l(&_scenario->conf_lock());
    // The text is copied under the lock, so nothing after this block touches the running
    // configuration.
    current = spool_directory(_scenario->conf(), _property.host_index);
  }
  const std::string wanted = spool_directory(_received, _property.host_index);
  // Letter case does not count: going from "D:/Spool" to "d:/spool" is no change.
  if (utl_n::utf8_stricmp(current.c_str(), wanted.c_str()) == 0) return done;
  bool ok = true;
  if (_property.host_index == scenario_conf_c::master_index) {
    vkf_value_c id;
    _received->get_scenario_data(scenario_row::scenario_id, id);
    // A journal directory already moved stays moved when the spool cannot follow.
    if (!sce_prop_runtime_c::instance().change_journal_directory(id.as_uint(), wanted.c_str())) ok = false;
  }
  // Tried even when the journal directory could not be changed; a single ER09002 covers either
  // failure.
  if (!_scenario->set_spool_directory(wanted.c_str())) ok = false;
  if (ok) return done;
  _fail_with(failures, "ER09002", {wanted});
  ZKTR_PRINT(TR_ERROR, "%s", failures.back().c_str());
  return failed;
}
