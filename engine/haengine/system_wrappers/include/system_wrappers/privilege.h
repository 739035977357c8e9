// The privileges of this process's token (platform/wintoken.h), addressed by
// an index into a fixed table of names. The list is read when the manager is
// made and again after each change it makes; other changes are not seen.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/wintoken.h"

namespace win32::privilege {

// Indexes of the table; the engine uses these.
enum privilege_id : int {
  take_ownership = 1,
  security = 5,
  restore = 9,
  backup = 18,
  debug = 24,
  system_environment = 28,
  shutdown = 29,
};
inline constexpr int privilege_count = 30;

// The privilege's name; null outside the table.
const char16_t* privilege_name(int id);

class manager {
 public:
  manager();
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  bool has_privilege(int id) const;
  bool is_privilege_enable(int id) const;
  // True when the privilege is in the asked state and the list was read again.
  bool turn_privilege(int id, bool on);
  bool enable_privilege(int id) { return turn_privilege(id, true); }
  bool disable_privilege(int id) { return turn_privilege(id, false); }

 private:
  bool _refresh();
  bool _find(int id, bool enabled) const;
  plat::token_t _token = nullptr;
  bool _listed = false;
  std::vector<plat::luid_and_attributes_s> _privileges;
};

}  // namespace win32::privilege
