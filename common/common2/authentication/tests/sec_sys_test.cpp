#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "authentication/sd_sys.h"
#include "authentication/sec_sys.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

using namespace sec_sys_n;

namespace {

// An allowed entry for S-1-5-<rid>.
std::vector<uint8_t> entry(uint32_t rid, uint8_t type = ACCESS_ALLOWED_ACE_TYPE) {
  std::vector<uint8_t> ace(20);
  ace[0] = type;
  store_u16(&ace[2], 20);
  store_u32(&ace[4], 0x1F01FF);
  const SID_IDENTIFIER_AUTHORITY nt{{0, 0, 0, 0, 0, 5}};
  EXPECT_TRUE(InitializeSid(&ace[8], &nt, 1));
  set_sid_subauthority(&ace[8], 0, rid);
  return ace;
}

uint32_t rid_at(const void* acl, uint32_t index) {
  void* ace = nullptr;
  EXPECT_TRUE(GetAce(acl, index, &ace));
  return ace ? get_sid_subauthority(static_cast<uint8_t*>(ace) + ACE_SID_OFFSET, 0) : 0;
}

}  // namespace

TEST(sec_sys, sids_are_checked_against_their_data) {
  const std::vector<uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_TRUE(IsValidSid(system.data()));
  EXPECT_EQ(GetLengthSid(system.data()), 12u);
  EXPECT_TRUE(is_valid_sid_within(system.data(), 12));
  EXPECT_FALSE(is_valid_sid_within(system.data(), 11));
  EXPECT_FALSE(is_valid_sid_within(system.data(), 7));
  std::vector<uint8_t> sixteen(8 + 64, 0);
  sixteen[0] = 1;
  sixteen[1] = 16;
  EXPECT_FALSE(IsValidSid(sixteen.data()));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_SID);
  EXPECT_EQ(GetLengthSid(sixteen.data()), 0u);

  uint8_t copy[12];
  EXPECT_FALSE(CopySid(11, copy, system.data()));
  ASSERT_TRUE(CopySid(12, copy, system.data()));
  EXPECT_TRUE(EqualSid(copy, system.data()));
  copy[8] = 19;
  EXPECT_FALSE(EqualSid(copy, system.data()));
}

TEST(sec_sys, entries_go_in_at_their_index_while_room_remains) {
  std::vector<uint8_t> acl(8 + 3 * 20);
  ASSERT_TRUE(InitializeAcl(acl.data(), static_cast<uint32_t>(acl.size()), ACL_REVISION));
  const auto a = entry(1), b = entry(2), c = entry(3), d = entry(4);
  ASSERT_TRUE(AddAce(acl.data(), ACL_REVISION, MAXDWORD, a.data(), 20));
  ASSERT_TRUE(AddAce(acl.data(), ACL_REVISION, MAXDWORD, c.data(), 20));
  ASSERT_TRUE(AddAce(acl.data(), ACL_REVISION, 1, b.data(), 20));
  EXPECT_EQ(rid_at(acl.data(), 0), 1u);
  EXPECT_EQ(rid_at(acl.data(), 1), 2u);
  EXPECT_EQ(rid_at(acl.data(), 2), 3u);
  EXPECT_FALSE(AddAce(acl.data(), ACL_REVISION, MAXDWORD, d.data(), 20));
  EXPECT_EQ(plat::last_error(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  EXPECT_TRUE(IsValidAcl(acl.data()));

  ACL_SIZE_INFORMATION info;
  ASSERT_TRUE(GetAclInformation(acl.data(), &info));
  EXPECT_EQ(info.AceCount, 3u);
  EXPECT_EQ(info.AclBytesInUse, 68u);
  EXPECT_EQ(info.AclBytesFree, 0u);

  ASSERT_TRUE(DeleteAce(acl.data(), 0));
  EXPECT_EQ(rid_at(acl.data(), 0), 2u);
  void* ace = nullptr;
  EXPECT_FALSE(GetAce(acl.data(), 2, &ace));
  // A DS revision raises the list's.
  ASSERT_TRUE(AddAce(acl.data(), ACL_REVISION_DS, 0, d.data(), 20));
  ACL_REVISION_INFORMATION revision;
  ASSERT_TRUE(GetAclInformation(acl.data(), &revision));
  EXPECT_EQ(revision.AclRevision, ACL_REVISION_DS);
}

TEST(sec_sys, malformed_lists_are_refused) {
  struct case_s {
    const char* what;
    std::vector<uint8_t> acl;
    size_t within;  // bytes of data
  };
  auto header = [](uint8_t revision, uint16_t size, uint16_t count) {
    std::vector<uint8_t> h(8, 0);
    h[0] = revision;
    store_u16(&h[2], size);
    store_u16(&h[4], count);
    return h;
  };
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> short_sid_entry = entry(1);
  store_u16(&short_sid_entry[2], 16);  // the SID runs past its entry
  std::vector<uint8_t> tiny_entry = entry(1);
  store_u16(&tiny_entry[2], 2);  // smaller than an entry header
  const case_s cases[] = {
      {"revision 1", header(1, 8, 0), 8},
      {"revision 5", header(5, 8, 0), 8},
      {"size below the header", header(2, 7, 0), 8},
      {"an entry past the size", join(header(2, 8, 1), entry(1)), 28},
      {"count beyond the entries", join(header(2, 28, 2), entry(1)), 28},
      {"SID past its entry", join(header(2, 24, 1), std::vector<uint8_t>(short_sid_entry.begin(), short_sid_entry.begin() + 16)), 24},
      {"entry smaller than its header", join(header(2, 28, 1), tiny_entry), 28},
      {"size beyond the data", join(header(2, 28, 1), entry(1)), 27},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(is_valid_acl_within(c.acl.data(), c.within)) << c.what;
  const auto good = join(header(2, 28, 1), entry(1));
  EXPECT_TRUE(is_valid_acl_within(good.data(), 28));
  // Entries of other types are walked over without reading a SID.
  const auto unknown = join(header(2, 28, 1), entry(1, 9));
  EXPECT_TRUE(is_valid_acl_within(unknown.data(), 28));

  std::vector<uint8_t> buffer(70000);
  EXPECT_FALSE(InitializeAcl(buffer.data(), 70000, ACL_REVISION));
  EXPECT_FALSE(InitializeAcl(buffer.data(), 7, ACL_REVISION));
  EXPECT_FALSE(InitializeAcl(buffer.data(), 8, 1));
  EXPECT_TRUE(InitializeAcl(buffer.data(), 8, ACL_REVISION));
}

// Each part's setter keeps its own pointer and control bits and leaves the
// other parts' alone; an absent list is null and carries neither bit.
TEST(sec_sys, descriptor_setters_keep_each_parts_pointer_and_bits) {
  int held = 0, other = 0;
  struct sid_case {
    bool (*set)(SECURITY_DESCRIPTOR*, PSID, bool);
    PSID SECURITY_DESCRIPTOR::*part;
    uint16_t defaulted;
  };
  const sid_case sids[] = {{SetSecurityDescriptorOwner, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED},
                           {SetSecurityDescriptorGroup, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED}};
  struct list_case {
    bool (*set)(SECURITY_DESCRIPTOR*, bool, PACL, bool);
    PACL SECURITY_DESCRIPTOR::*part;
    uint16_t present, defaulted;
  };
  const list_case lists[] = {
      {SetSecurityDescriptorDacl, &SECURITY_DESCRIPTOR::Dacl, SE_DACL_PRESENT, SE_DACL_DEFAULTED},
      {SetSecurityDescriptorSacl, &SECURITY_DESCRIPTOR::Sacl, SE_SACL_PRESENT, SE_SACL_DEFAULTED}};
  for (const sid_case& c : sids) {
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    sd.Control = SE_DACL_PRESENT;
    ASSERT_TRUE(c.set(&sd, &held, true));
    EXPECT_EQ(sd.*c.part, &held);
    EXPECT_EQ(sd.Control, uint16_t(SE_DACL_PRESENT | c.defaulted));
    ASSERT_TRUE(c.set(&sd, &other, false));
    EXPECT_EQ(sd.*c.part, &other);
    EXPECT_EQ(sd.Control, uint16_t(SE_DACL_PRESENT));
    sd.Control |= SE_SELF_RELATIVE;
    EXPECT_FALSE(c.set(&sd, &held, true));
    EXPECT_EQ(sd.*c.part, &other);
  }
  for (const list_case& c : lists) {
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    sd.Control = SE_OWNER_DEFAULTED;
    ASSERT_TRUE(c.set(&sd, true, &held, true));
    EXPECT_EQ(sd.*c.part, &held);
    EXPECT_EQ(sd.Control, uint16_t(SE_OWNER_DEFAULTED | c.present | c.defaulted));
    ASSERT_TRUE(c.set(&sd, true, &other, false));
    EXPECT_EQ(sd.*c.part, &other);
    EXPECT_EQ(sd.Control, uint16_t(SE_OWNER_DEFAULTED | c.present));
    ASSERT_TRUE(c.set(&sd, false, &held, true));
    EXPECT_EQ(sd.*c.part, nullptr);
    EXPECT_EQ(sd.Control, uint16_t(SE_OWNER_DEFAULTED));
    sd.Control |= SE_SELF_RELATIVE;
    EXPECT_FALSE(c.set(&sd, true, &held, true));
    EXPECT_EQ(sd.*c.part, nullptr);
  }
}
