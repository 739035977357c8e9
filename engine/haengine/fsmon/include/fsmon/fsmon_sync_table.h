// The files a synchronisation announced to the driver before reading them,
// one record per file: the driver is told how far reading has got in 1 MiB
// steps and when the file is done, so that it knows which changes the
// synchronisation still carries.
//
//   sync_table_n::table_c table(&driver);
//   table.add_sync_table_entries(12, entries);              // ids from the driver
//   auto r = table.get_and_remove_entry("C:/data/f");       // the reader owns it
//   table.advance_entry_offset(*r, 65536);                  // 1 MiB told
//   table.finish_entry(std::move(r));                       // -1 told
//
// One lock, taken alone; a driver request is made under it, so records of
// one file are told in order.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/fs_manager.h"

namespace sync_table_n {

inline constexpr uint64_t step = 0x100000;

// What the table asks of the driver.
class driver_i {
 public:
  virtual ~driver_i() = default;
  // Sets each entry's id; false when the request fails.
  virtual bool add_sync_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries) = 0;
  virtual bool set_sync_offset(uint64_t entry_id, int64_t offset) = 0;
};

struct record_s {
  fs_sync_table_entry_base_s entry;
  uint32_t scenario_id = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class table_c {
 public:
  explicit table_c(driver_i* driver) : _driver(driver) {}
  table_c(const table_c&) = delete;
  table_c& operator=(const table_c&) = delete;

  // True when every entry was accepted and has a record; an empty list is true.
  bool add_sync_table_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries);
  // Exact, case-sensitive path; the caller owns the record.
  std::unique_ptr<record_s> get_and_remove_entry(const std::string& path);
  // False once the offset reaches the size: the caller finishes the record.
  bool advance_entry_offset(record_s& record, uint64_t read_end);
  bool finish_entry(std::unique_ptr<record_s> record);
  // Without telling the driver.
  bool drop_sync_table_entries(uint32_t scenario_id);
  size_t count(uint32_t scenario_id);

 private:
  driver_i* _driver;
  std::mutex _lock;
  std::multimap<std::string, std::unique_ptr<record_s>> _records;
};

}  // namespace sync_table_n
