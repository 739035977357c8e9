#include "authentication/interactive_desktop.h"

#include <gtest/gtest.h>

#include <vector>

#include "authentication/access_token.h"
#include "authentication/sd_sys.h"
#include "authentication/security_descriptor.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/wintoken.h"

using namespace sec_sys_n;

namespace {

using bytes_t = std::vector<uint8_t>;

class interactive_desktop_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    current_process_access_token_n::close_token();
  }
  void TearDown() override {
    current_process_access_token_n::close_token();
    host_root_fixture::TearDown();
  }
  // Opens "WinSta0" or its "Default" desktop (switching the process there and back).
  static plat::user_object_t open(bool desktop, plat::user_object_t* station) {
    *station = plat::open_window_station(u"WinSta0", false, plat::READ_CONTROL | plat::WRITE_DAC);
    EXPECT_NE(*station, nullptr);
    if (!desktop) return *station;
    plat::user_object_t previous = plat::get_process_window_station();
    EXPECT_TRUE(plat::set_process_window_station(*station));
    plat::user_object_t d = plat::open_desktop(u"Default", 0, false, plat::READ_CONTROL | plat::WRITE_DAC);
    plat::set_process_window_station(previous);
    return d;
  }
  static bytes_t dacl_of(bool desktop) {
    plat::user_object_t station = nullptr;
    plat::user_object_t o = open(desktop, &station);
    bytes_t sd;
    EXPECT_TRUE(plat::get_user_object_security(o, DACL_SECURITY_INFORMATION, &sd));
    if (desktop) plat::close_desktop(o);
    plat::close_window_station(station);
    return sd;
  }
  // Replaces the object's DACL by one entry for Everyone with the mask.
  static void set_dacl(bool desktop, uint32_t mask) {
    plat::user_object_t station = nullptr;
    plat::user_object_t o = open(desktop, &station);
    security_descriptor_c sd;
    sid_c everyone;
    everyone.set_values_by_Everyone();
    sd.add_sid_to_dacl(&everyone, mask);
    SECURITY_DESCRIPTOR absolute{};
    ASSERT_TRUE(sd.set_values(&absolute, false, false));
    uint32_t length = 0;
    void* relative = security_descriptor_c::_get_relative_SD(&absolute, &length);
    EXPECT_TRUE(plat::set_user_object_security(o, DACL_SECURITY_INFORMATION, relative, length));
    std::free(relative);
    security_descriptor_c::free_absolute(&absolute);
    if (desktop) plat::close_desktop(o);
    plat::close_window_station(station);
  }
};

}  // namespace

TEST_F(interactive_desktop_test, access_already_present_writes_nothing) {
  const bytes_t station = dacl_of(false), desktop = dacl_of(true);
  EXPECT_TRUE(interactive_desktop_c::make_me_interactive_process());
  EXPECT_FALSE(interactive_desktop_c::station_access_added());
  EXPECT_FALSE(interactive_desktop_c::desktop_access_added());
  interactive_desktop_c::clean_up();
  EXPECT_EQ(dacl_of(false), station);
  EXPECT_EQ(dacl_of(true), desktop);
}

TEST_F(interactive_desktop_test, only_the_lacking_desktop_is_changed_and_restored) {
  set_dacl(true, 0x1);
  const bytes_t station = dacl_of(false), desktop = dacl_of(true);
  ASSERT_TRUE(interactive_desktop_c::make_me_interactive_process());
  EXPECT_FALSE(interactive_desktop_c::station_access_added());
  EXPECT_TRUE(interactive_desktop_c::desktop_access_added());
  EXPECT_EQ(dacl_of(false), station);
  EXPECT_NE(dacl_of(true), desktop);
  // A second call while something is added does nothing.
  EXPECT_TRUE(interactive_desktop_c::make_me_interactive_process());
  interactive_desktop_c::clean_up();
  EXPECT_FALSE(interactive_desktop_c::desktop_access_added());
  EXPECT_EQ(dacl_of(true), desktop);
  EXPECT_EQ(dacl_of(false), station);
  // The process is back on its own station.
  plat::user_object_t d = plat::open_desktop(u"Default", 0, false, plat::READ_CONTROL);
  EXPECT_EQ(d, nullptr);
}

TEST_F(interactive_desktop_test, desktop_not_openable_fails_but_station_entry_is_taken_out) {
  set_dacl(false, 0x1);
  const bytes_t station = dacl_of(false);
  ASSERT_TRUE(plat::set_user_object_present("WinSta0\\Default", false));
  EXPECT_FALSE(interactive_desktop_c::make_me_interactive_process());
  EXPECT_TRUE(interactive_desktop_c::station_access_added());
  EXPECT_FALSE(interactive_desktop_c::desktop_access_added());
  EXPECT_NE(dacl_of(false), station);
  interactive_desktop_c::clean_up();
  EXPECT_FALSE(interactive_desktop_c::station_access_added());
  EXPECT_EQ(dacl_of(false), station);
}
