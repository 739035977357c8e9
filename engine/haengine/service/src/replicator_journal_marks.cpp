// Marks in the master's captured journals: bookmarks handed on by the
// journal receiver and the internal "sync start" mark of synchronisation.
#include <cstring>

#include "platform/byte_order.h"
#include "replication/rep_connections.h"
#include "scenario_conf/protected_values.h"
#include "service/replicator.h"
#include "sync/changed_files.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"

namespace {

constexpr char sync_start_mark[] = "sync start";
// The mark with a few thousand replicas fits.
constexpr size_t max_mark_bytes = 16384;

}  // namespace

// What the capture missed is in no journal, so in no name of the changed-files
// record either: the files it names go into the record before the
// resynchronisation that compares the record's names; a gap in any file
// leaves the record unable to say, and every file is compared.
void replicator_c::on_capture_gap(const capture_gap_s& gap) {
  ZKTR_ENTRY("replicator_c::on_capture_gap");
  if (gap.any_file) {
    changed_files_incomplete("changes the capture lost are in no journal");
  } else if (changed_files_c* record = changed_files(); record && is_master()) {
    size_t named = 0;
    for (const auto& [root, names] : gap.files)
      for (const std::string& name : names) {
        record->note(root, name);
        ++named;
      }
    if (!record->make_durable()) ZKTR_PRINT(TR_ERROR, "The changed-files record of scenario %u is gone\n", scenario_id());
    ZKTR_PRINT(TR_LOG, "Scenario %u: capture missed changes in %zu named file(s)\n", scenario_id(), named);
  }
  resynchronize(0, false, false, false);
}

void replicator_c::on_fsmon_bookmark(const char* name, uint64_t timestamp) {
  ZKTR_ENTRY("replicator_c::on_fsmon_bookmark");
  if (!name || strncmp(name, internal_value_marker, internal_value_marker_length) != 0) return;
  on_internal_marker(name, timestamp);
}

bool replicator_c::read_sync_start_mark(const char* text, std::vector<uint64_t>* hosts) {
  ZKTR_ENTRY("replicator_c::read_sync_start_mark");
  hosts->clear();
  if (!text || strncmp(text, internal_value_marker, internal_value_marker_length) != 0) return false;
  std::vector<unsigned char> bytes(max_mark_bytes);
  size_t length = 0;
  if (!read_internal_value(text, bytes.data(), bytes.size(), &length) || length < 4 || length > bytes.size()) {
    ZKTR_PRINT(TR_ERROR, "An internal mark cannot be read\n");
    return false;
  }
  // The text's length counts its closing NUL.
  const uint32_t text_length = be_n::get32(bytes.data());
  if (text_length != sizeof sync_start_mark || length < 4 + size_t(text_length) ||
      memcmp(bytes.data() + 4, sync_start_mark, sizeof sync_start_mark) != 0) {
    ZKTR_PRINT(TR_DEBUG, "An internal mark that is not a synchronisation start\n");
    return false;
  }
  for (size_t at = 4 + text_length; at + 4 <= length; at += 4) hosts->push_back(be_n::get32(bytes.data() + at));
  return true;
}

void replicator_c::on_internal_marker(const char* text, uint64_t journal_id) {
  ZKTR_ENTRY("replicator_c::on_internal_marker");
  mtk_lock_c l(&_lock);
  std::vector<uint64_t> hosts;
  if (!_sync_manager || !read_sync_start_mark(text, &hosts)) return;
  const uint64_t names_through = _sync_manager->changed_names_through();
  bool first = true;
  for (const uint64_t host : hosts) {
    const bool was_first = first;
    first = false;
    // Kid 0 stands for every replica: the synchronisation writes it when all of them synchronise.
    const std::vector<uint64_t> listed = host ? std::vector<uint64_t>{host} : kids();
    for (const uint64_t k : listed) {
      if (const std::shared_ptr<rep_kid_connection_c> connection = kid(k)) {
        connection->update_replication_queues_in_sync_mode(journal_id, names_through);
      } else {
        ZKTR_PRINT(TR_ERROR, "Replica %llu of the synchronisation start mark is not a replica of this host\n",
                   static_cast<unsigned long long>(k));
      }
    }
    if (was_first && _sync_manager->verification_mode()) move_kid_to_verification_mode(host, true);
  }
}
