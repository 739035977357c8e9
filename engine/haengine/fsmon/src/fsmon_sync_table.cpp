/*
 * Tracks files whose sync progress a driver follows, with one record per path behind a single
 * lock. Entries go to the driver first and become records only after it has taken them. A reader
 * then takes a record out by path, advances its offset as it reads, and gives it back to be
 * finished. While a record is out, counting and dropping do not see it.
 */
#include "fsmon/fsmon_sync_table.h"

#include "tlog/zktr.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"

namespace sync_table_n {

bool table_c::add_sync_table_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries) {
  ZKTR_ENTRY("sync_table_n::add_sync_table_entries");
  if (entries.empty()) return true;
  std::lock_guard<std::mutex> g(_lock);
  if (!_driver || !_driver->add_sync_entries(scenario_id, entries)) return false;
  bool ok = true;
  for (const auto& e : entries) {
    // An entry with this id gets no record and makes the result false, but the rest of the batch
    // still goes in.
    if (e.id == UINT64_MAX) {
      ok = false;
      continue;
    }
    file_prop_access_c access;
    file_prop_data_s props;
    if (!access.load_file_properties_from_disk(e.path.c_str(), &props, nullptr)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get size for file %s for sync table\n", e.path.c_str());
      ok = false;
      continue;
    }
    ZKTR_PRINT(128, "Add file %s to sync table\n", e.path.c_str());
    auto r = std::make_unique<record_s>();
    r->entry = e;
    r->scenario_id = scenario_id;
    r->size = props.size;
    _records.emplace(e.path, std::move(r));
  }
  return ok;
}

std::unique_ptr<record_s> table_c::get_and_remove_entry(const std::string& path) {
  std::lock_guard<std::mutex> g(_lock);
  auto it = _records.find(path);
  if (it == _records.end()) return nullptr;
  std::unique_ptr<record_s> r = std::move(it->second);
  _records.erase(it);
  return r;
}

// The offset moves in whole steps, so it can pass read_end. False covers both a driver failure and
// an offset at or past the file's size, where the driver is not called.
bool table_c::advance_entry_offset(record_s& record, uint64_t read_end) {
  std::lock_guard<std::mutex> g(_lock);
  while (record.offset < read_end) record.offset += step;
  if (record.offset >= record.size) return false;
  return _driver && _driver->set_sync_offset(record.entry.id, static_cast<int64_t>(record.offset));
}

// Takes ownership, so the record is gone afterwards whatever the driver answers.
bool table_c::finish_entry(std::unique_ptr<record_s> record) {
  if (!record) return false;
  std::lock_guard<std::mutex> g(_lock);
  return _driver && _driver->set_sync_offset(record->entry.id, -1);
}

bool table_c::drop_sync_table_entries(uint32_t scenario_id) {
  std::lock_guard<std::mutex> g(_lock);
  std::erase_if(_records, [&](const auto& p) { return p.second->scenario_id == scenario_id; });
  return _driver != nullptr;
}

size_t table_c::count(uint32_t scenario_id) {
  std::lock_guard<std::mutex> g(_lock);
  size_t n = 0;
  for (const auto& p : _records) n += p.second->scenario_id == scenario_id;
  return n;
}

}  // namespace sync_table_n
