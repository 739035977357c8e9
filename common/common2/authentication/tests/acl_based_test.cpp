#include "authentication/acl_based.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "authentication/logon_user.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "utl/message_store.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

// type, mask, SID bytes
typedef std::tuple<uint8_t, uint32_t, std::string> entry_t;

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

std::vector<uint8_t> make_acl(const std::vector<entry_t>& entries) {
  std::vector<uint8_t> acl(8, 0);
  acl[0] = 2;
  for (const auto& [type, mask, sid] : entries) {
    std::vector<uint8_t> ace(8, 0);
    ace[0] = type;
    put16(ace, 2, uint32_t(8 + sid.size()));
    put16(ace, 4, mask & 0xFFFF);
    put16(ace, 6, mask >> 16);
    ace.insert(ace.end(), sid.begin(), sid.end());
    acl.insert(acl.end(), ace.begin(), ace.end());
  }
  put16(acl, 2, uint32_t(acl.size()));
  put16(acl, 4, uint32_t(entries.size()));
  return acl;
}

// The entries of an ACL in system form.
std::vector<entry_t> read_acl(const std::vector<uint8_t>& acl) {
  std::vector<entry_t> out;
  size_t at = 8;
  const size_t count = acl.size() >= 8 ? acl[4] | acl[5] << 8 : 0;
  for (size_t i = 0; i < count && at + 8 <= acl.size(); ++i) {
    const size_t size = acl[at + 2] | acl[at + 3] << 8;
    const uint32_t mask = acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 | uint32_t(acl[at + 7]) << 24;
    out.emplace_back(acl[at], mask, std::string(acl.begin() + at + 8, acl.begin() + at + size));
    at += size;
  }
  return out;
}

// The list's entry order follows the ACL's placement rule; compare as sets.
std::vector<entry_t> sorted(std::vector<entry_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string sid_of(const char16_t* name) {
  std::string sid;
  EXPECT_TRUE(plat::lookup_account_name(name, &sid, nullptr, nullptr));
  return sid;
}

class acl_based_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    acl_based_c::clean_up_memory();
    ASSERT_EQ(plat::net_user_add(nullptr, u"carol", u"Secret-Pass-Word-77", plat::UF_NORMAL_ACCOUNT), 0u);
    host_root_fixture::put("f.txt", "data");
    file = host("f.txt");
  }
  void TearDown() override {
    acl_based_c::clean_up_memory();
    host_root_fixture::TearDown();
  }
  void set_dacl(const std::vector<entry_t>& entries) {
    plat::sd_parts_s parts;
    parts.dacl_present = true;
    parts.dacl = make_acl(entries);
    const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
    ASSERT_TRUE(plat::set_file_security(file, plat::DACL_SECURITY_INFORMATION, sd.data(), sd.size()));
  }
  std::vector<entry_t> dacl() const {
    std::vector<uint8_t> sd;
    EXPECT_TRUE(plat::get_file_security(file, plat::DACL_SECURITY_INFORMATION, &sd));
    plat::sd_parts_s parts;
    EXPECT_TRUE(plat::parse_self_relative_sd(sd.data(), sd.size(), &parts));
    return read_acl(parts.dacl);
  }
  std::vector<std::pair<std::string, int>> levels() {
    acl_based_c::level_list_t list;
    std::vector<std::pair<std::string, int>> out;
    if (!acl_based_c::get_file_dacl(file.c_str(), list)) return out;
    for (auto* e = list.first(); e; e = list.next(e)) {
      std::string bytes(plat::sid_length_required(e->subauthority_count()), '\0');
      EXPECT_TRUE(e->get_values(bytes.data(), bytes.size(), false));
      out.emplace_back(bytes, e->level);
    }
    list.remove_all();
    return out;
  }
  std::string file;
  const std::string system = plat::well_known_sid(plat::SID_LOCAL_SYSTEM);
  const std::string admins = plat::well_known_sid(plat::SID_ADMINISTRATORS);
  const std::string everyone = plat::well_known_sid(plat::SID_EVERYONE);
};

}  // namespace

TEST(acl_based_levels, MasksNamesAndCodes) {
  const std::pair<uint32_t, int> masks[] = {
      {0x1F01FF, 'S'}, {0x1701FF, 'A'}, {0x1301BF, 'C'}, {0x120089, 'V'}, {0x1200A9, 'V'},
      {0x10000000, 'N'}, {0x120088, 'N'}, {0, 'N'}, {0xFFFFFFFF, 'S'},
  };
  for (const auto& [mask, level] : masks) EXPECT_EQ(acl_based_c::_get_level_by_access(mask), level) << std::hex << mask;
  for (int level : {int{'S'}, int{'A'}, int{'C'}, int{'V'}})
    EXPECT_EQ(acl_based_c::_get_level_by_access(acl_based_c::_get_access_by_level(level)), level);
  EXPECT_EQ(acl_based_c::_get_access_by_level('N'), 0u);
  EXPECT_EQ(acl_based_c::_get_access_by_level('x'), 0u);
  const std::pair<const char*, int> names[] = {{"view only", 'V'}, {"View Only", 'V'}, {"ADMIN", 'A'},
                                               {"Superuser", 'S'}, {"control", 'C'},   {"No Access", 'N'},
                                               {"", 'N'},          {"Viewer", 'N'}};
  for (const auto& [name, level] : names) EXPECT_EQ(acl_based_c::access_level_by_name(name), level) << name;
  EXPECT_EQ(acl_based_c::access_level_by_name(nullptr), 'N');
  EXPECT_STREQ(acl_based_c::access_level_name('V'), "View Only");
  EXPECT_STREQ(acl_based_c::access_level_name('q'), "No Access");
}

TEST_F(acl_based_test, DisplayNamesComeFromTheMessageStore) {
  const std::string path = _root + "/mess.txt";
  std::ofstream(path) << "$set 1\n$ Manager:Info:start\n\"IM03129\" \"Administrator\"\n\"IM03131\" \"None\"\n"
                         "\"IM03133\" \"Read only\"\n$ Manager:Info:end\n";
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  utl_stream_c out;
  out << "old";
  acl_based_c::access_level_message('A', out);
  EXPECT_STREQ(out.c_str(), "Administrator");
  acl_based_c::access_level_message('V', out);
  EXPECT_STREQ(out.c_str(), "Read only");
  acl_based_c::access_level_message('?', out);
  EXPECT_STREQ(out.c_str(), "None");
  message_store_edit_c().clear();
}

TEST_F(acl_based_test, SystemFullControlReadsAdminAndIsWrittenBackAsAdmin) {
  const std::string carol = sid_of(u"carol");
  set_dacl({{0, 0x1F01FF, system}, {0, 0x1301BF, carol}, {0, 0x120089, everyone}, {0, 0x20000, admins}});
  const auto read = levels();
  ASSERT_EQ(read.size(), 3u);  // the last entry is no level at all
  EXPECT_EQ(read[0], std::make_pair(system, int{'A'}));
  EXPECT_EQ(read[1], std::make_pair(carol, int{'C'}));
  EXPECT_EQ(read[2], std::make_pair(everyone, int{'V'}));
  ASSERT_TRUE(acl_based_c::copy_file_dacl(file.c_str(), file.c_str()));
  EXPECT_EQ(sorted(dacl()),
            sorted({{0, 0x1701FF, system}, {0, 0x1301BF, carol}, {0, 0x120089, everyone}}));
}

TEST_F(acl_based_test, SetAccessReportsItsFailures) {
  utl_stream_c errors;
  EXPECT_FALSE(acl_based_c::set_access_to_fileordir("nobody_here", file.c_str(), errors));
  EXPECT_STREQ(errors.c_str(), "\\n user dose not exists! \\n");

  set_dacl({{1, 0x1F01FF, sid_of(u"carol")}, {0, 0x1F01FF, system}});
  const auto before = dacl();
  utl_stream_c errors2;
  EXPECT_FALSE(acl_based_c::set_access_to_fileordir("carol", file.c_str(), errors2));
  EXPECT_STREQ(errors2.c_str(), "\\n object does not exist! \\n");
  EXPECT_EQ(dacl(), before);

  utl_stream_c errors3;
  EXPECT_FALSE(acl_based_c::set_access_to_fileordir("carol", host("missing").c_str(), errors3));
  EXPECT_STREQ(errors3.c_str(), "\\n object does not exist! \\n");
}

TEST_F(acl_based_test, SetAccessGivesControl) {
  const std::string carol = sid_of(u"carol");
  set_dacl({{0, 0x120089, carol}, {0, 0x1F01FF, system}});
  utl_stream_c errors;
  ASSERT_TRUE(acl_based_c::set_access_to_fileordir("carol", file.c_str(), errors)) << errors.c_str();
  EXPECT_EQ(sorted(dacl()), sorted({{0, 0x1301BF, carol}, {0, 0x1701FF, system}}));
  set_dacl({{0, 0x1F01FF, system}});
  ASSERT_TRUE(acl_based_c::set_access_to_fileordir("carol", file.c_str(), errors));
  EXPECT_EQ(sorted(dacl()), sorted({{0, 0x1701FF, system}, {0, 0x1301BF, carol}}));
  EXPECT_STREQ(errors.c_str(), "");
}

TEST_F(acl_based_test, EmptyListWithoutGroupLeavesFileAlone) {
  set_dacl({{0, 0x1F01FF, system}});
  const auto before = dacl();
  acl_based_c::level_list_t empty;
  EXPECT_FALSE(acl_based_c::set_file_dacl(file.c_str(), empty));
  // Only 'N' entries: nothing to write, the file stays as it was.
  auto* none = new acl_based_c::ace_based_s;
  ASSERT_TRUE(none->set_by_sid(everyone.data(), 'N'));
  empty.append(none);
  EXPECT_TRUE(acl_based_c::set_file_dacl(file.c_str(), empty));
  empty.remove_all();
  EXPECT_EQ(dacl(), before);
}

TEST_F(acl_based_test, AddAndRemoveOneAccount) {
  set_dacl({{0, 0x1F01FF, system}});
  const std::string carol = sid_of(u"carol");
  ASSERT_TRUE(acl_based_c::add_to_file_dacl(file.c_str(), "carol", 'V'));
  EXPECT_EQ(levels().back(), std::make_pair(carol, int{'V'}));
  ASSERT_TRUE(acl_based_c::add_to_file_dacl(file.c_str(), "carol", 'N'));
  for (const auto& [sid, level] : levels()) EXPECT_NE(sid, carol);
  EXPECT_FALSE(acl_based_c::add_to_file_dacl(file.c_str(), "nobody_here", 'V'));
  EXPECT_FALSE(acl_based_c::add_to_file_dacl(host("missing").c_str(), "carol", 'V'));
}

TEST_F(acl_based_test, SuperuserDaclKeepsOthersOut) {
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"supers"), 0u);
  const std::string group = sid_of(u"supers");
  ASSERT_TRUE(acl_based_c::save_su_group_by_name("supers", nullptr));
  string_list_c accounts;
  accounts.add_string("carol");
  accounts.add_string("nobody_here");
  ASSERT_TRUE(acl_based_c::set_superuser_dacl(file.c_str(), accounts));
  EXPECT_EQ(sorted(dacl()), sorted({{0, 0x1F01FF, sid_of(u"carol")},
                                    {0, 0x1F01FF, admins},
                                    {0, 0x1F01FF, system},
                                    {0, 0x1F01FF, group}}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back: the group's entry is implied, the others are no more than Admin.
  const auto read = levels();
  ASSERT_EQ(read.size(), 3u);
  for (const auto& [sid, level] : read) EXPECT_EQ(level, 'A');
  EXPECT_FALSE(acl_based_c::set_superuser_dacl(host("missing").c_str(), accounts));
}

TEST_F(acl_based_test, SerialFormCarriesTheList) {
  set_dacl({{0, 0x1301BF, sid_of(u"carol")}, {0, 0x1F01FF, system}});
  base_serial_data_c data;
  ASSERT_TRUE(acl_based_c::serialize_file_dacl(file.c_str(), data));
  const auto before = dacl();
  set_dacl({{0, 0x120089, everyone}});
  data.rewind();
  ASSERT_TRUE(acl_based_c::unserialize_file_dacl(file.c_str(), data));
  EXPECT_EQ(dacl(), before);
  base_serial_data_c junk;
  junk.append_uint(7);
  junk.rewind();
  EXPECT_FALSE(acl_based_c::unserialize_file_dacl(file.c_str(), junk));
  EXPECT_FALSE(acl_based_c::serialize_file_dacl(host("missing").c_str(), data));
}
