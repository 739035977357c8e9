// The owner's implicit rights are one rule for every object kind: the access
// check itself, processes and the window station.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/process_security.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "platform/window_station.h"
#include "platform/wintoken.h"

namespace {

using namespace plat;

constexpr const char* me = "S-1-5-21-1-2-3-1001";
constexpr const char* owner_rights = "S-1-3-4";
constexpr uint32_t RC = READ_CONTROL, WD = WRITE_DAC, DEL = DELETE_ACCESS;

struct ace_s {
  uint8_t type;
  uint8_t flags;
  uint32_t mask;
  const char* sid;
};

std::vector<uint8_t> sid_bytes(const char* text) {
  std::string s;
  EXPECT_TRUE(sid_from_text(text, &s)) << text;
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> acl(const std::vector<ace_s>& aces) {
  std::vector<uint8_t> out(8, 0);
  for (const ace_s& a : aces) {
    const std::vector<uint8_t> sid = sid_bytes(a.sid);
    const size_t size = 8 + sid.size();
    out.insert(out.end(), {a.type, a.flags, uint8_t(size), uint8_t(size >> 8)});
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(a.mask >> (8 * i)));
    out.insert(out.end(), sid.begin(), sid.end());
  }
  out[0] = 2;
  out[2] = uint8_t(out.size());
  out[3] = uint8_t(out.size() >> 8);
  out[4] = uint8_t(aces.size());
  return out;
}

std::vector<uint8_t> descriptor(const char* owner, const std::vector<ace_s>& aces) {
  sd_parts_s parts;
  parts.owner = sid_bytes(owner);
  parts.group = sid_bytes(SID_LOCAL_SYSTEM);
  parts.dacl_present = true;
  parts.dacl = acl(aces);
  return make_self_relative_sd(parts);
}

struct case_s {
  const char* what;
  const char* owner;
  std::vector<ace_s> aces;
  uint32_t desired;
  bool granted;
};

const std::vector<case_s>& cases() {
  static const std::vector<case_s> all = {
      {"the owner reads and rewrites an empty DACL", me, {}, RC | WD, true},
      {"nothing more", me, {}, DEL, false},
      {"a deny entry does not take them", me, {{1, 0, RC | WD, me}}, RC | WD, true},
      {"another's object", SID_LOCAL_SYSTEM, {}, RC, false},
      {"owned through an enabled group", SID_EVERYONE, {}, RC | WD, true},
      {"a deny-only group owns nothing", SID_ADMINISTRATORS, {}, RC, false},
      {"owner rights narrow: what is left out", me, {{0, 0, RC, owner_rights}}, WD, false},
      {"owner rights narrow: what they give", me, {{0, 0, RC, owner_rights}}, RC, true},
      {"owner rights widen", me, {{0, 0, DEL | RC | WD, owner_rights}}, DEL | RC | WD, true},
      {"owner rights refuse", me, {{1, 0, WD, owner_rights}, {0, 0, RC | WD, SID_EVERYONE}}, WD, false},
      {"owner rights give a non-owner nothing", SID_LOCAL_SYSTEM, {{0, 0, RC | WD, owner_rights}}, RC, false},
      {"inherit-only owner rights do not count", me, {{0, INHERIT_ONLY_ACE, RC, owner_rights}}, WD, true},
  };
  return all;
}

class owner_rights_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    revert_to_self();
    as("user S-1-5-18\n");
  }
  void TearDown() override {
    revert_to_self();
    std::filesystem::remove(_root + "/security/process_token.conf");
    reset_process_token();
    host_root_fixture::TearDown();
  }
  // The process token from now on.
  void as(const std::string& text) {
    make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf") << text;
    reset_process_token();
  }
  void as_user() { as(std::string("user ") + me + "\ngroup S-1-1-0 7\ngroup S-1-5-32-544 0x10\n"); }
  // Descriptors set by the system account on a fresh table.
  void fresh() {
    as("user S-1-5-18\n");
    std::filesystem::remove_all(_root + "/security/processes");
    std::filesystem::remove_all(_root + "/security/user_objects");
  }
};

TEST_F(owner_rights_test, every_object_kind_gives_the_owner_the_same_rights) {
  for (const case_s& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> sd = descriptor(c.owner, c.aces);
    const uint32_t info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

    as_user();
    token_t token = nullptr;
    ASSERT_TRUE(caller_check_token(&token));
    uint32_t granted = 0;
    bool status = false;
    ASSERT_TRUE(access_check(std::string_view(reinterpret_cast<const char*>(sd.data()), sd.size()), token, c.desired,
                             file_generic_mapping, &granted, &status));
    close_token(token);
    EXPECT_EQ(status, c.granted) << "access check";
    EXPECT_EQ(granted, c.granted ? c.desired : 0u) << "access check";

    fresh();
    process_handle_t own = open_process(PROCESS_ALL_ACCESS, false, uint32_t(::getpid()));
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(set_process_security(own, info, sd.data(), sd.size()));
    close_process_handle(own);
    as_user();
    process_handle_t process = open_process(c.desired, false, uint32_t(::getpid()));
    EXPECT_EQ(process != nullptr, c.granted) << "process";
    if (process) {
      EXPECT_EQ(process_handle_access(process), c.desired);
      close_process_handle(process);
    } else {
      EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
    }

    fresh();
    user_object_t own_station = open_window_station(u"WinSta0", false, WINSTA_ALL_ACCESS | RC | WD | WRITE_OWNER);
    ASSERT_NE(own_station, nullptr);
    ASSERT_TRUE(set_user_object_security(own_station, info, sd.data(), sd.size()));
    close_window_station(own_station);
    as_user();
    user_object_t station = open_window_station(u"WinSta0", false, c.desired);
    EXPECT_EQ(station != nullptr, c.granted) << "window station";
    if (station) {
      close_window_station(station);
    } else {
      EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
    }
  }
}

}  // namespace
