#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "authentication/acl.h"
#include "host_root_fixture.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

namespace {

sid_c sid_of(std::initializer_list<uint32_t> subs, uint8_t authority = 5) {
  std::vector<uint32_t> values(subs);
  sid_c sid;
  sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, authority),
                static_cast<uint8_t>(values.size()), values.data());
  return sid;
}

// One basic entry in system form.
std::vector<uint8_t> system_ace(uint8_t type, uint8_t flags, uint32_t mask, const sid_c& sid) {
  std::vector<uint8_t> ace(8 + GetSidLengthRequired(sid.subauthority_count()));
  ace[0] = type;
  ace[1] = flags;
  store_u16(&ace[2], static_cast<uint16_t>(ace.size()));
  store_u32(&ace[4], mask);
  EXPECT_TRUE(sid.get_values(&ace[8], ace.size() - 8, false));
  return ace;
}

// A system list of the given entries (raw bytes each).
std::vector<uint8_t> system_acl(const std::vector<std::vector<uint8_t>>& aces) {
  uint32_t size = 8;
  for (const auto& a : aces) size += static_cast<uint32_t>(a.size());
  std::vector<uint8_t> acl(size);
  EXPECT_TRUE(InitializeAcl(acl.data(), size, ACL_REVISION));
  for (const auto& a : aces)
    EXPECT_TRUE(AddAce(acl.data(), ACL_REVISION, MAXDWORD, a.data(), static_cast<uint32_t>(a.size())));
  return acl;
}

class acl_test : public host_root_fixture {};

}  // namespace

TEST_F(acl_test, masks_for_one_sid_merge_into_one_entry) {
  const sid_c system = sid_of({18});
  acl_c acl;
  ASSERT_TRUE(acl.add_ace(&system, 0x1));
  ASSERT_TRUE(acl.add_ace(&system, 0x2));
  ASSERT_EQ(acl.ace_count(), 1u);
  EXPECT_EQ(acl.ace_at(0)->mask, 0x3u);
  EXPECT_EQ(acl.ace_at(0)->header.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(acl.size(), 8u + 20u);
  EXPECT_FALSE(acl.add_ace(nullptr, 1));
}

TEST_F(acl_test, new_entries_go_before_the_trailing_inherited_ones) {
  // A list read from the system: one explicit, then two inherited entries.
  const sid_c explicit_sid = sid_of({32, 544}), inherited1 = sid_of({32, 545}),
              inherited2 = sid_of({11}), added = sid_of({18});
  const auto raw = system_acl({system_ace(0, 0x03, 1, explicit_sid),
                               system_ace(0, 0x13, 1, inherited1),
                               system_ace(0, 0x13, 1, inherited2)});
  acl_c acl;
  ASSERT_TRUE(acl.set_values(raw.data()));
  ASSERT_TRUE(acl.add_ace(&added, 0x1F01FF));
  ASSERT_EQ(acl.ace_count(), 4u);
  EXPECT_TRUE(acl.ace_at(1)->sid == added);
  EXPECT_TRUE(acl.ace_at(2)->sid == inherited1);
  EXPECT_TRUE(acl.ace_at(3)->sid == inherited2);

  // Without inherited entries it is appended.
  acl_c plain;
  const sid_c first = sid_of({1}), second = sid_of({2});
  plain.add_ace(&first, 1);
  plain.add_ace(&second, 1);
  EXPECT_TRUE(plain.ace_at(1)->sid == second);
}

TEST_F(acl_test, removing_entries) {
  const sid_c a = sid_of({1}), b = sid_of({2, 3}), missing = sid_of({9});
  acl_c acl;
  acl.add_ace(&a, 1);
  acl.add_ace(&b, 1);
  const uint32_t before = acl.size();
  EXPECT_EQ(acl.remove_ace(&missing), -1);
  EXPECT_EQ(acl.remove_ace(&b), 1);
  EXPECT_EQ(acl.size(), before - 24);
  EXPECT_FALSE(acl.is_null());
  EXPECT_EQ(acl.remove_ace(&a), 0);
  EXPECT_TRUE(acl.is_null());
  EXPECT_EQ(acl.ace_count(), 0u);
  EXPECT_EQ(acl.create_ACL(false), nullptr);
}

TEST_F(acl_test, object_entries_fail_the_load_and_unknown_types_are_left_out_when_built) {
  const sid_c sid = sid_of({18});
  auto object_entry = system_ace(0, 0, 1, sid);
  object_entry[0] = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  acl_c acl;
  EXPECT_FALSE(acl.set_values(system_acl({system_ace(0, 3, 1, sid), object_entry}).data()));
  EXPECT_EQ(acl.ace_count(), 1u);  // the accepted entry stays

  auto type4 = system_ace(0, 0, 1, sid_of({7}));
  type4[0] = 4;
  const auto raw = system_acl({system_ace(0, 3, 0x1F01FF, sid), type4});
  ASSERT_TRUE(acl.set_values(raw.data()));
  ASSERT_EQ(acl.ace_count(), 2u);
  EXPECT_EQ(acl.ace_at(1)->header.type, 4);
  EXPECT_EQ(acl.ace_at(1)->header.size, 0);
  void* built = acl.create_ACL(true);
  ASSERT_NE(built, nullptr);
  ACL_SIZE_INFORMATION info;
  ASSERT_TRUE(GetAclInformation(built, &info));
  EXPECT_EQ(info.AceCount, 1u);
  EXPECT_TRUE(IsValidAcl(built));
  std::free(built);
}

TEST_F(acl_test, a_list_of_unsupported_entries_builds_empty) {
  auto type4 = system_ace(0, 0, 1, sid_of({7}));
  type4[0] = 4;
  acl_c acl;
  ASSERT_TRUE(acl.set_values(system_acl({type4, type4}).data()));
  void* built = acl.create_ACL(false);
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(IsValidAcl(built));
  ACL_SIZE_INFORMATION info;
  ASSERT_TRUE(GetAclInformation(built, &info));
  EXPECT_EQ(info.AceCount, 0u);
  std::free(built);
}

TEST_F(acl_test, one_add_ace_builds_a_28_byte_list) {
  acl_c acl;
  acl.clear();
  EXPECT_EQ(acl.create_ACL(false), nullptr);  // size 0
  sid_c system;
  system.set_values_by_LocalSystem();
  ASSERT_TRUE(acl.add_ace(&system, 0x1F01FF));
  void* built = acl.create_ACL(true);
  ASSERT_NE(built, nullptr);
  ASSERT_TRUE(IsValidAcl(built));
  ACL_SIZE_INFORMATION info;
  ASSERT_TRUE(GetAclInformation(built, &info));
  EXPECT_EQ(info.AclBytesInUse, 28u);
  EXPECT_EQ(load_u16(static_cast<uint8_t*>(built) + 2), 28);

  // And it reads back as the same list.
  acl_c back;
  ASSERT_TRUE(back.set_values(built));
  ASSERT_EQ(back.ace_count(), 1u);
  EXPECT_EQ(back.size(), 28u);
  EXPECT_EQ(back.revision(), ACL_REVISION);
  EXPECT_EQ(back.ace_at(0)->mask, 0x1F01FFu);
  EXPECT_TRUE(back.ace_at(0)->sid == system);
  std::free(built);
}

TEST_F(acl_test, a_null_system_list_reads_as_a_null_list) {
  acl_c acl;
  ASSERT_TRUE(acl.set_values(nullptr));
  EXPECT_TRUE(acl.is_null());
  EXPECT_EQ(acl.create_ACL(false), nullptr);
  uint8_t bad[8] = {9, 0, 8, 0, 0, 0, 0, 0};  // revision 9
  EXPECT_FALSE(acl.set_values(bad));
}

TEST_F(acl_test, add_aces_places_entries_by_their_rule) {
  ptr_list_ct<ace_c> given;
  for (uint32_t rid : {1u, 2u, 3u}) {
    const sid_c sid = sid_of({rid});
    ace_c* ace = new ace_c;
    ace->set_ace_by_sid(&sid, rid);
    given.append(ace);
  }
  acl_c acl;
  ASSERT_TRUE(acl.add_aces(given));
  ASSERT_EQ(acl.ace_count(), 3u);
  EXPECT_EQ(acl.ace_at(0)->mask, 2u);
  EXPECT_EQ(acl.ace_at(1)->mask, 3u);
  EXPECT_EQ(acl.ace_at(2)->mask, 1u);
  EXPECT_EQ(acl.size(), 8u + 3 * 20u);

  ptr_list_ct<ace_c> copies;
  acl.get_aces(copies);
  EXPECT_EQ(copies.num(), 3u);
  copies.remove_all();
  ptr_list_ct<ace_c> none;
  EXPECT_FALSE(acl.add_aces(none));
  given.remove_all();
}

TEST_F(acl_test, copies_are_deep_and_strip_clears_the_inherited_flag) {
  const auto raw = system_acl({system_ace(0, 0x13, 1, sid_of({1})), system_ace(1, 0x10, 2, sid_of({2}))});
  acl_c acl;
  ASSERT_TRUE(acl.set_values(raw.data()));
  acl_c copy(acl);
  copy.strip_flag_inherited_ace();
  EXPECT_EQ(copy.ace_at(0)->header.flags, 0x03);
  EXPECT_EQ(copy.ace_at(1)->header.flags, 0x00);
  EXPECT_EQ(acl.ace_at(0)->header.flags, 0x13);
  acl_c assigned;
  assigned = acl;
  EXPECT_EQ(assigned.ace_count(), 2u);
  EXPECT_EQ(assigned.size(), acl.size());
}

TEST_F(acl_test, entry_system_form_checks) {
  ace_c ace;
  const sid_c sid = sid_of({18});
  ASSERT_TRUE(ace.set_ace_by_sid(&sid, 7));
  uint8_t buffer[20];
  EXPECT_FALSE(ace.get_values(buffer, 19, false, nullptr));
  ASSERT_TRUE(ace.get_values(buffer, 20, false, nullptr));
  ace_c back;
  ASSERT_TRUE(back.get_sys_values(buffer));
  EXPECT_TRUE(back.sid == sid);
  EXPECT_EQ(back.mask, 7u);
  back.header.type = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  EXPECT_FALSE(back.get_values(buffer, 20, false, nullptr));
  EXPECT_EQ(back.create_ACE(), nullptr);
  ace_c empty;
  EXPECT_EQ(empty.create_ACE(), nullptr);
  const sid_c other = sid_of({19});
  EXPECT_FALSE(ace.update_mask_if_needed(&other, 1));
}
