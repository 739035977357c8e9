// Room for a name that is another entry's short (8.3) name: for the time of a
// creation or rename, the entry that owns the short name is moved aside to a
// temporary name ("0.zkx", "1.zkx", ... in its directory) and moved back
// afterwards, so the creation makes a new entry with exactly that name.
//
//   {
//     reserve_short_path_name_s reserve(path, zk_create_always, nullptr);
//     handle = ...create path...;
//   }  // the owner is back
#pragma once
#include <cstdint>
#include <string>

struct reserve_short_path_name_s {
  // path: an engine path; disposition: that of the creation that follows
  // (0 for a directory creation or a rename); transaction: none on this host.
  reserve_short_path_name_s(const char* path, uint32_t disposition, void* transaction);
  ~reserve_short_path_name_s();
  reserve_short_path_name_s(const reserve_short_path_name_s&) = delete;
  reserve_short_path_name_s& operator=(const reserve_short_path_name_s&) = delete;

  bool moved() const { return _moved; }
  const std::string& owner_path() const { return _owner; }
  const std::string& temporary_path() const { return _temporary; }

 private:
  std::string _owner;      // host path of the entry owning the short name
  std::string _temporary;  // host path it waits under
  bool _moved = false;
  void* _transaction;
};
