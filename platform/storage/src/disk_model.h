// What the device calls and the controls share: a descriptor's disk and its
// settings. Nothing is kept between calls: every call reads the files anew.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace plat::storage {

struct disk_model_s {
  uint64_t number = 0;
  std::string image;  // host path of disk<n>.img
  std::string dir;    // the storage folder holding it
  std::map<std::string, std::string> settings;
  uint64_t size = 0;
  uint32_t bytes_per_sector = 512;
  uint32_t heads = 255;
  uint32_t sectors_per_track = 63;
  bool writable_descriptor = false;
};

// The disk behind a descriptor of create_file; false (ERROR_INVALID_HANDLE)
// for any other descriptor.
bool model_of(int fd, disk_model_s* out);
// "key = value" lines of a file; empty when it cannot be read.
std::map<std::string, std::string> read_settings(const std::string& path);
bool setting_is_yes(const std::map<std::string, std::string>& settings, const char* key);
std::string config_path(const std::string& dir, uint64_t disk);
std::string runtime_path(const std::string& dir, uint64_t disk);
// Rewrites disk<n>.cfg with one key changed (atomically).
bool write_setting(const disk_model_s& m, const std::string& key, const std::string& value);
// The error faults.cfg names for this disk's call, 0 when none.
uint32_t injected_fault(const std::string& dir, uint64_t disk, std::string_view call);
// An attribute: set without "persist" it holds until restart(), else the .cfg's.
bool attribute_set(const disk_model_s& m, const char* key);
// The device refuses writes (its state, or the read-only attribute).
bool read_only_disk(const disk_model_s& m);
// Sets the last error and answers false.
bool fail(uint32_t error);

}  // namespace plat::storage
