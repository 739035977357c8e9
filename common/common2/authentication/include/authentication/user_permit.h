// Which management actions each access level may perform.
#pragma once
#include <cstddef>

class utl_stream_c;

class user_permit_c {
 public:
  static constexpr size_t action_count = 25;
  // The table's flag for the level ('S', 'A', 'C', 'V'); false for any other
  // level and for a row outside 0 to 24.
  static bool is_action_permited(int level, int row);
  // Whether the engine's own process belongs to the superuser group.
  static bool am_I_superuser();
  // Appends the whole table as an XML document.
  static bool get_permission_table(utl_stream_c& out);
};
