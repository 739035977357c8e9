#include "authentication/interactive_desktop.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/access_token.h"
#include "authentication/sd_sys.h"
#include "authentication/security_descriptor.h"
#include "authentication/security_n.h"
#include "authentication/sid.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"

using namespace sec_sys_n;

namespace {

bool g_station_added = false;
bool g_desktop_added = false;

std::string object_name(plat::user_object_t object) {
  std::u16string name;
  return plat::get_user_object_name(object, &name) ? plat::utf16_to_utf8(name) : std::string();
}

// A failure is traced at level under the object's name.
bool desktop_write_dacl(plat::user_object_t object, const security_descriptor_c& sd, const std::string& name,
                        unsigned level) {
  ZKTR_ENTRY("interactive_desktop_c::desktop_write_dacl");
  uint32_t length = 0;
  void* relative = sd.get_relative(&length);
  const bool ok = relative && plat::set_user_object_security(object, DACL_SECURITY_INFORMATION, relative, length);
  std::free(relative);
  if (!ok) ZKTR_PRINT(level, "Unable to set \"%s\" object's DACL (%d)\n", name.c_str(), int(plat::last_error()));
  return ok;
}

}  // namespace

bool interactive_desktop_c::station_access_added() { return g_station_added; }
bool interactive_desktop_c::desktop_access_added() { return g_desktop_added; }

bool interactive_desktop_c::_give_me_access(plat::user_object_t object, sid_c sid, uint32_t mask, bool* added) {
  ZKTR_ENTRY("interactive_desktop_c::_give_me_access");
  *added = false;
  const std::string name = object_name(object);
  std::vector<uint8_t> sd;
  if (!plat::get_user_object_security(object, 7, &sd)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get security descriptor of \"%s\" object (%d)\n", name.c_str(),
               int(plat::last_error()));
    return false;
  }
  uint32_t granted = 0;
  if (!security_n::determine_my_max_allowed_access_for_obj(
          std::string_view(reinterpret_cast<const char*>(sd.data()), sd.size()), &granted, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get the current process access on \"%s\" object (%d)\n", name.c_str(),
               int(plat::last_error()));
    granted = 0;
  }
  if ((granted & mask) == mask) {
    ZKTR_PRINT(TR_LOG, "Has Access for \"%s\" object\n", name.c_str());
    return true;
  }
  security_descriptor_c dacl;
  if (!dacl.set_values(sd.data(), DACL_SECURITY_INFORMATION)) {
    ZKTR_PRINT(TR_ERROR, "Unable read DACL of \"%s\" object (%d)\n", name.c_str(), int(plat::last_error()));
    return false;
  }
  if (!dacl.add_sid_to_dacl(&sid, mask)) {
    ZKTR_PRINT(TR_ERROR, "Unable add Logon Sid to \"%s\" object's DACL (%d)\n", name.c_str(),
               int(plat::last_error()));
    return false;
  }
  if (!desktop_write_dacl(object, dacl, name, TR_ERROR)) return false;
  *added = true;
  return true;
}

bool interactive_desktop_c::_remove_my_sid(plat::user_object_t object, sid_c sid) {
  ZKTR_ENTRY("interactive_desktop_c::_remove_my_sid");
  const std::string name = object_name(object);
  std::vector<uint8_t> sd;
  if (!plat::get_user_object_security(object, DACL_SECURITY_INFORMATION, &sd)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get security descriptor of \"%s\" object (%d)\n", name.c_str(),
               int(plat::last_error()));
    return false;
  }
  security_descriptor_c dacl;
  if (!dacl.set_values(sd.data(), DACL_SECURITY_INFORMATION)) {
    ZKTR_PRINT(TR_DEBUG, "Unable read DACL of \"%s\" object (%d)\n", name.c_str(), int(plat::last_error()));
    return false;
  }
  if (dacl.remove_sid_from_dacl(&sid) < 0) {
    ZKTR_PRINT(TR_DEBUG, "Unable remove Logon Sid to \"%s\" object's DACL (%d)\n", name.c_str(),
               int(plat::last_error()));
    return false;
  }
  if (!desktop_write_dacl(object, dacl, name, TR_DEBUG)) return false;
  return true;
}

plat::user_object_t interactive_desktop_c::_get_default_desktop_of_WinSta0(plat::user_object_t station) {
  ZKTR_ENTRY("interactive_desktop_c::_get_default_desktop_of_WinSta0");
  plat::user_object_t previous = plat::get_process_window_station();
  if (!previous) {
    ZKTR_PRINT(TR_ERROR, "Unable to obtain process window-station (%d)\n", int(plat::last_error()));
    return nullptr;
  }
  if (!plat::set_process_window_station(station)) {
    ZKTR_PRINT(TR_ERROR, "Unable to switch to \"%s\" window-station (%d)\n", "WinSta0", int(plat::last_error()));
    return nullptr;
  }
  plat::user_object_t desktop =
      plat::open_desktop(u"Default", 0, false, plat::WRITE_DAC | plat::READ_CONTROL);
  if (!desktop) {
    ZKTR_PRINT(TR_ERROR, "Unable to open \"Default\" desktop (%d)\n", int(plat::last_error()));
    plat::set_process_window_station(previous);
    return nullptr;
  }
  return desktop;
}

bool interactive_desktop_c::make_me_interactive_process() {
  ZKTR_ENTRY("interactive_desktop_c::make_me_interactive_process");
  if (g_station_added || g_desktop_added) return true;
  if (!current_process_access_token_n::open_token()) return false;
  sid_c sid;
  if (!current_process_access_token_n::get_logon_sid(&sid)) return false;
  plat::user_object_t station =
      plat::open_window_station(u"WinSta0", false, plat::WRITE_DAC | plat::READ_CONTROL);
  if (!station) {
    ZKTR_PRINT(TR_ERROR, "Unable to open \"%s\" window-station (%d)\n", "WinSta0", int(plat::last_error()));
    return false;
  }
  const bool station_ok = _give_me_access(station, sid, plat::WINSTA_ALL_ACCESS, &g_station_added);
  bool result = false;
  plat::user_object_t previous = plat::get_process_window_station();
  if (plat::user_object_t desktop = _get_default_desktop_of_WinSta0(station)) {
    const bool desktop_ok = _give_me_access(desktop, sid, plat::DESKTOP_ALL_ACCESS, &g_desktop_added);
    plat::close_desktop(desktop);
    plat::set_process_window_station(previous);
    result = station_ok && desktop_ok;
  }
  plat::close_window_station(station);
  return result;
}

void interactive_desktop_c::clean_up() {
  ZKTR_ENTRY("interactive_desktop_c::clean_up");
  if (!(g_station_added || g_desktop_added) || !current_process_access_token_n::open_token()) return;
  sid_c sid;
  if (!current_process_access_token_n::get_logon_sid(&sid)) {
    current_process_access_token_n::close_token();
    return;
  }
  plat::user_object_t station =
      plat::open_window_station(u"WinSta0", false, plat::WRITE_DAC | plat::READ_CONTROL);
  if (!station) {
    ZKTR_PRINT(TR_DEBUG, "Unable to open \"%s\" window-station (%d)\n", "WinSta0", int(plat::last_error()));
    return;
  }
  if (g_station_added) {
    _remove_my_sid(station, sid);
    g_station_added = false;
  }
  if (g_desktop_added) {
    plat::user_object_t previous = plat::get_process_window_station();
    if (plat::user_object_t desktop = _get_default_desktop_of_WinSta0(station)) {
      _remove_my_sid(desktop, sid);
      plat::close_desktop(desktop);
      plat::set_process_window_station(previous);
      g_desktop_added = false;
    }
  }
  plat::close_window_station(station);
  current_process_access_token_n::close_token();
}
