// Gives the engine's logon session access to the interactive window station
// "WinSta0" and its "Default" desktop when the service starts, and takes the
// entries it added out again when it stops. Static: the class has no instances.
#pragma once
#include <cstdint>

#include "platform/window_station.h"

class sid_c;

class interactive_desktop_c {
 public:
  interactive_desktop_c() = delete;

  static bool make_me_interactive_process();
  static void clean_up();

  // Adds an allowed entry for sid when the process lacks mask; *added tells
  // whether one was written.
  static bool _give_me_access(plat::user_object_t object, sid_c sid, uint32_t mask, bool* added);
  static bool _remove_my_sid(plat::user_object_t object, sid_c sid);
  // Switches the process to station and opens its "Default" desktop; the
  // caller switches back. Null (switched back) when it cannot be opened.
  static plat::user_object_t _get_default_desktop_of_WinSta0(plat::user_object_t station);

  // What this process added and has not yet taken out.
  static bool station_access_added();
  static bool desktop_access_added();
};
