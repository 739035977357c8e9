#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "authentication/sid.h"
#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

using namespace sec_sys_n;

namespace {

sid_c make_sid(const sid_identifier_authority_c& authority, std::initializer_list<uint32_t> subs) {
  sid_c sid;
  std::vector<uint32_t> values(subs);
  sid.set_parts(authority, static_cast<uint8_t>(values.size()), values.data());
  return sid;
}

std::string text_of(const sid_c& sid) {
  utl_stream_c out;
  return sid.append_text(out);
}

class sid_test : public host_root_fixture {};

}  // namespace

TEST_F(sid_test, well_known_sids_print_in_the_system_text_form) {
  sid_c sid;
  sid.set_values_by_LocalSystem();
  EXPECT_EQ(text_of(sid), "S-1-5-18");
  sid.set_values_by_Everyone();
  EXPECT_EQ(text_of(sid), "S-1-1-0");
  // An authority above 32 bits is written in hexadecimal.
  EXPECT_EQ(text_of(make_sid(sid_identifier_authority_c(0, 1, 0, 0, 0, 0), {7, 8})),
            "S-1-0x000100000000-7-8");
  EXPECT_EQ(text_of(make_sid(sid_identifier_authority_c(0, 0, 1, 2, 3, 4), {})), "S-1-16909060");
}

TEST_F(sid_test, textual_sid_one_byte_short_fails_with_the_length_needed) {
  for (uint8_t count : {uint8_t{0}, uint8_t{1}, uint8_t{5}}) {
    std::vector<uint32_t> subs(count, 4294967295u);
    sid_c sid;
    sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), count, subs.data());
    const size_t needed = 56 + 24 * count;
    EXPECT_EQ(sid.get_textual_sid_length(), needed);
    std::vector<char> buffer(needed);
    size_t length = needed - 1;
    plat::set_last_error(0);
    EXPECT_FALSE(sid.get_textual_sid(buffer.data(), &length));
    EXPECT_EQ(length, needed);
    EXPECT_EQ(plat::last_error(), plat::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(sid.get_textual_sid(buffer.data(), &length));
  }
}

TEST_F(sid_test, equality_ignores_the_account_name_and_copies_are_deep) {
  sid_c a = make_sid(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), {21, 1, 2, 3, 1000});
  sid_c b = a;
  b.set_account_name("alice");
  EXPECT_TRUE(a == b);
  b.set_subauthorities(5, nullptr);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.subauthority(4), 1000u);
  EXPECT_FALSE(make_sid(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), {18}) ==
               make_sid(sid_identifier_authority_c(0, 0, 0, 0, 0, 1), {18}));
  sid_c c;
  c = b;
  utl_stream_c name;
  EXPECT_TRUE(c.get_account_name(name));
  EXPECT_STREQ(name.c_str(), "alice");
  c.clear();
  EXPECT_FALSE(c.get_account_name(name));
  EXPECT_EQ(c.subauthority_count(), 0);
  EXPECT_TRUE(c == sid_c());
}

TEST_F(sid_test, system_form_round_trip_and_refusals) {
  sid_c sid = make_sid(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), {32, 544});
  unsigned char buffer[16];
  EXPECT_FALSE(sid.get_values(buffer, 15, false));  // one byte short
  ASSERT_TRUE(sid.get_values(buffer, sizeof buffer, false));
  const unsigned char expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);

  sid_c back;
  back.set_account_name("stays empty");
  ASSERT_TRUE(back.set_values(buffer));
  EXPECT_TRUE(back == sid);
  EXPECT_STREQ(back.account_name(), "");

  EXPECT_FALSE(back.set_values(buffer, 15));  // runs past the data
  ASSERT_TRUE(back.set_values(buffer, 16));
  EXPECT_TRUE(back == sid);

  buffer[0] = 2;  // not revision 1
  EXPECT_FALSE(back.set_values(buffer));
  EXPECT_EQ(back.subauthority_count(), 0);
  EXPECT_FALSE(back.set_values(nullptr));
}

TEST_F(sid_test, nine_subauthorities_convert_but_cannot_be_allocated) {
  sid_c sid = make_sid(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::vector<unsigned char> buffer(GetSidLengthRequired(9));
  ASSERT_TRUE(sid.get_values(buffer.data(), buffer.size(), false));
  sid_c back;
  ASSERT_TRUE(back.set_values(buffer.data()));
  EXPECT_TRUE(back == sid);
  EXPECT_EQ(sid.create_SID(false, nullptr), nullptr);

  sid_c eight = make_sid(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), {1, 2, 3, 4, 5, 6, 7, 8});
  void* system_sid = eight.create_SID(false, nullptr);
  ASSERT_NE(system_sid, nullptr);
  EXPECT_EQ(GetLengthSid(system_sid), 40u);
  EXPECT_EQ(get_sid_subauthority(system_sid, 7), 8u);
  FreeSid(system_sid);
}

TEST_F(sid_test, create_sid_meaningful_only_needs_the_status_flag) {
  sid_c sid;
  sid.set_values_by_LocalSystem();
  const bool status = true;
  EXPECT_EQ(sid.create_SID(true, nullptr), nullptr);
  void* system_sid = sid.create_SID(true, &status);
  ASSERT_NE(system_sid, nullptr);
  FreeSid(system_sid);
}

TEST_F(sid_test, more_than_fifteen_subauthorities_have_no_system_form) {
  std::vector<uint32_t> subs(16, 1);
  sid_c sid;
  sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), 16, subs.data());
  std::vector<unsigned char> buffer(GetSidLengthRequired(16));
  EXPECT_FALSE(sid.get_values(buffer.data(), buffer.size(), false));
}
