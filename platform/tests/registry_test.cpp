#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accounts.h"
#include "platform/fault_fs.h"
#include "platform/file_security.h"
#include "platform/host_root.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "remove_tree.h"

namespace {

// mkdtemp fills in the XXXXXX in place and returns a pointer into tmpl, so the template has to be
// a writable array and the name is copied into the returned string. A failure gives an empty
// string, which SetUp asserts against.
std::string make_temp_root() {
  char tmpl[] = "/tmp/plat_reg_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

// The host root is state shared by the whole process, so each test installs its own directory and
// gives it up again before the directory is removed.
class RegistryStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_root();
    ASSERT_FALSE(root_.empty());
    plat::set_host_root(root_);
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(root_);
  }
  std::string root_;
};

// Passes the error of reg_set_value through unchanged, so a test can use it to probe a handle's
// access or a deleted key as well as to store a number.
uint32_t set_dword(plat::hkey_t k, const char16_t* name, uint32_t v) {
  return plat::reg_set_value(k, name, plat::REG_DWORD, &v, 4);
}

// The size goes in as the capacity of *v, 4 bytes, so a longer value is reported as an error and
// does not overrun it. A value that is read but is no REG_DWORD gives 1629, which keeps a wrong
// type apart from every result of 0.
uint32_t get_dword(plat::hkey_t k, const char16_t* name, uint32_t* v) {
  uint32_t size = 4, type = 0;
  uint32_t e = plat::reg_query_value(k, name, &type, v, &size);
  return e ? e : (type == plat::REG_DWORD ? 0 : 1629);
}

TEST_F(RegistryStandIn, OpenCreateDeleteAndErrors) {
  plat::hkey_t k = nullptr;
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", plat::KEY_READ, &k), 2u);
  bool created = false;
  // Vendor does not exist yet and is made on the way to App; the deletes at the end rely on it
  // being a key of its own. One trailing backslash is accepted.
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\App\\", plat::KEY_ALL_ACCESS, &k,
                                 &created), 0u);
  EXPECT_TRUE(created);
  EXPECT_EQ(set_dword(k, u"Level", 5), 0u);
  ASSERT_EQ(plat::reg_close_key(k), 0u);

  // Names are compared without regard to case.
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"software\\VENDOR\\app", plat::KEY_READ, &k), 0u);
  uint32_t v = 0;
  EXPECT_EQ(get_dword(k, u"LEVEL", &v), 0u);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(set_dword(k, u"X", 1), uint32_t(plat::ERROR_ACCESS_DENIED));  // opened for reading
  EXPECT_EQ(plat::reg_close_key(k), 0u);
  // k still holds the old handle after the first close, and closing it again must give an error,
  // not a second success.
  EXPECT_EQ(plat::reg_close_key(k), uint32_t(plat::ERROR_INVALID_HANDLE));

  // Both paths contain an empty component, one before the first backslash and one between two,
  // unlike the single trailing backslash accepted above.
  struct { const char16_t* sub; uint32_t err; } bad[] = {
      {u"\\SOFTWARE", plat::ERROR_BAD_PATHNAME}, {u"SOFTWARE\\\\Vendor", plat::ERROR_BAD_PATHNAME}};
  for (auto& b : bad) EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, b.sub, plat::KEY_READ, &k), b.err);

  // A key with subkeys is not deleted; its leaves first.
  EXPECT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0), uint32_t(plat::ERROR_ACCESS_DENIED));
  // App still holds the value Level, so values do not stop a delete as subkeys do. With App gone
  // Vendor is a leaf and can go too, and a second delete of it finds nothing.
  EXPECT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\App", 0), 0u);
  EXPECT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0), 0u);
  EXPECT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0), 2u);
}

TEST_F(RegistryStandIn, HandleOfDeletedKey) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_CURRENT_USER, u"Gone", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  // The handle stays open across the delete. A write through it must fail with its own error and
  // not bring the key back.
  ASSERT_EQ(plat::reg_delete_key(plat::HKEY_CURRENT_USER, u"Gone", 0), 0u);
  EXPECT_EQ(set_dword(k, u"a", 1), uint32_t(plat::ERROR_KEY_DELETED));
  plat::reg_close_key(k);
}

TEST_F(RegistryStandIn, ViewsRedirectSoftware) {
  plat::hkey_t k32 = nullptr, k64 = nullptr, node = nullptr;
  // Both creates name the same path but reach different keys: the 32-bit view is redirected to
  // SOFTWARE\WOW6432Node\V. Were they one key, the 64 written second would replace the 32 and the
  // checks below would read the wrong number.
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\V", plat::KEY_ALL_ACCESS | plat::KEY_WOW64_32KEY,
                                 &k32, nullptr), 0u);
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\V", plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY,
                                 &k64, nullptr), 0u);
  ASSERT_EQ(set_dword(k32, u"bits", 32), 0u);
  ASSERT_EQ(set_dword(k64, u"bits", 64), 0u);
  // Opened with no view flag, by the redirected key's full path, to show where the 32-bit write
  // went.
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\V", plat::KEY_READ, &node), 0u);
  uint32_t v = 0;
  EXPECT_EQ(get_dword(node, u"bits", &v), 0u);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(get_dword(k64, u"bits", &v), 0u);
  EXPECT_EQ(v, 64u);
  // A key outside SOFTWARE is the same in both views.
  plat::hkey_t s32 = nullptr;
  // This test never creates the key, so a fresh tree has to contain it already.
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", plat::KEY_READ | plat::KEY_WOW64_32KEY,
                               &s32), 0u);
  for (auto h : {k32, k64, node, s32}) plat::reg_close_key(h);
}

TEST_F(RegistryStandIn, ValuesSizesAndEnumeration) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\E", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  const char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(plat::reg_set_value(k, u"bin", plat::REG_BINARY, bytes, 10), 0u);
  // A null name addresses the key's default value. The size counts bytes: the letter and its
  // terminator are two UTF-16 units, hence 4.
  ASSERT_EQ(plat::reg_set_value(k, nullptr, plat::REG_SZ, u"d", 4), 0u);
  uint32_t size = 0, type = 0;
  // Without a buffer the call only reports the size, and succeeds although size came in as 0.
  EXPECT_EQ(plat::reg_query_value(k, u"bin", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 10u);
  char small[4];
  size = 4;
  // With a buffer that is too small, 4 bytes for 10, the call fails but still stores the size
  // needed, so a caller can allocate that much and ask again.
  EXPECT_EQ(plat::reg_query_value(k, u"bin", &type, small, &size), uint32_t(plat::ERROR_MORE_DATA));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(plat::reg_query_value(k, u"none", &type, nullptr, &size), 2u);

  // Created out of order, so the expected A, b, c shows that subkeys are listed by name and not by
  // creation. Values, further down, keep the order in which they were set.
  for (const char16_t* n : {u"b", u"A", u"c"}) {
    plat::hkey_t s = nullptr;
    ASSERT_EQ(plat::reg_create_key(k, n, plat::KEY_ALL_ACCESS, &s, nullptr), 0u);
    plat::reg_close_key(s);
  }
  std::vector<std::u16string> names;
  char16_t buf[256];
  for (uint32_t i = 0;; ++i) {
    // len is the buffer's capacity going in and the name's length without terminator coming out,
    // so it is set again on each pass. Left at the 1 returned for "A", the next call would fail as
    // the one-unit check after the loop does.
    uint32_t len = 256;
    uint32_t e = plat::reg_enum_key(k, i, buf, &len);
    if (e) {
      EXPECT_EQ(e, uint32_t(plat::ERROR_NO_MORE_ITEMS));
      break;
    }
    names.emplace_back(buf, len);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"c"}));
  // The capacity includes the terminator: "A" needs two units, so one is too few.
  uint32_t len = 1;
  EXPECT_EQ(plat::reg_enum_key(k, 0, buf, &len), uint32_t(plat::ERROR_MORE_DATA));
  len = 256;
  // Index 0 is "bin", which was set first.
  ASSERT_EQ(plat::reg_enum_value(k, 1, buf, &len, &type), 0u);
  EXPECT_EQ(len, 0u);  // the unnamed default value, in order of creation
  EXPECT_EQ(type, plat::REG_SZ);
  uint32_t subs = 0, vals = 0, maxname = 0;
  EXPECT_EQ(plat::reg_query_info_key(k, &subs, nullptr, &vals, &maxname, nullptr), 0u);
  EXPECT_EQ(subs, 3u);
  EXPECT_EQ(vals, 2u);
  // The longest value name is "bin" with 3 units; the default value's name counts as 0.
  EXPECT_EQ(maxname, 3u);
  plat::reg_close_key(k);
}

// A value name no enumerator could hold is refused when set and when read from
// the store's file, instead of making every enumeration of its key fail.
TEST_F(RegistryStandIn, ValueNamesAreBoundedLikeWindows) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\N", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  struct row_s {
    size_t units;
    uint32_t error;
  } rows[] = {{16383, 0}, {16384, plat::ERROR_INVALID_PARAMETER}, {70000, plat::ERROR_INVALID_PARAMETER}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.units);
    const std::u16string name(r.units, u'n');
    EXPECT_EQ(set_dword(k, name.c_str(), 1), r.error);
    uint32_t v = 0;
    // A refused set must store nothing, so reading the same name back says not found.
    EXPECT_EQ(get_dword(k, name.c_str(), &v), r.error ? 2u : 0u);
  }
  plat::reg_close_key(k);

  // Replaces the store's file behind the tree this process has already loaded, with a name one
  // unit over the limit. The temporary stream is closed at the end of the statement, so the text
  // is in the file before the open below has to notice the change.
  std::ofstream(root_ + "/registry/registry.dat")
      << "ha-registry 1\nK HKEY_LOCAL_MACHINE\\SOFTWARE\\N\nV " << std::string(16384, 'n') << " 4 01000000\n";
  // The bad value makes the whole file unusable: even the key on the well-formed K line cannot be
  // opened.
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\N", plat::KEY_READ, &k),
            uint32_t(plat::ERROR_BADDB));
}

// A self-relative descriptor with only a DACL of allowed entries (none: no DACL at all).
std::vector<uint8_t> dacl_sd(const std::vector<std::pair<const char*, uint32_t>>& entries, bool present = true) {
  // Whether there is a DACL depends on `present` alone. An empty list with `present` true still
  // gives an ACL, just the 8-byte header without entries, which in Windows grants nobody anything,
  // while a missing DACL grants everything.
  plat::sd_parts_s parts;
  parts.dacl_present = present;
  if (present) {
    std::vector<uint8_t> acl(8, 0);
    for (const auto& [text, mask] : entries) {
      const std::string sid = plat::well_known_sid(text);
      // An entry is 8 bytes followed by the SID. The type and flags bytes stay 0, which is an
      // access-allowed entry without inheritance flags.
      std::vector<uint8_t> ace(8, 0);
      // Only the low size byte is filled, so an entry must stay under 256 bytes. Everyone's SID
      // has 12 bytes, giving an entry of 20 and, if it is the only one, an ACL of 28.
      ace[2] = uint8_t(8 + sid.size());
      // The mask is stored low byte first, whatever the byte order of the machine.
      for (int i = 0; i < 4; ++i) ace[4 + i] = uint8_t(mask >> (8 * i));
      ace.insert(ace.end(), sid.begin(), sid.end());
      acl.insert(acl.end(), ace.begin(), ace.end());
    }
    // The header is filled last because the total size is known only once the entries are
    // appended. The entry count gets one byte here, so the list is limited to 255.
    acl[0] = 2;
    acl[2] = uint8_t(acl.size());
    acl[3] = uint8_t(acl.size() >> 8);
    acl[4] = uint8_t(entries.size());
    parts.dacl = acl;
  }
  return plat::make_self_relative_sd(parts);
}

TEST_F(RegistryStandIn, SecurityTravelsAsSelfRelativeDescriptors) {
  plat::hkey_t k = nullptr, ro = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sec", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  const std::vector<uint8_t> sd = dacl_sd({{plat::SID_EVERYONE, plat::KEY_ALL_ACCESS}});
  ASSERT_EQ(plat::reg_set_key_security(k, plat::DACL_SECURITY_INFORMATION, sd.data(), uint32_t(sd.size())), 0u);
  // The bare numbers here and below are the Windows security information bits: 1 for the owner, 4
  // for the DACL, 8 for the SACL.
  EXPECT_EQ(plat::reg_set_key_security(k, 4, "junk", 4), uint32_t(plat::ERROR_INVALID_SECURITY_DESCR));

  uint32_t size = 0;
  // Asking for the SACL is refused for want of a privilege even when only the size is wanted, so
  // this error comes before the one for the missing buffer.
  EXPECT_EQ(plat::reg_get_key_security(k, 4 | 8, nullptr, &size), uint32_t(plat::ERROR_PRIVILEGE_NOT_HELD));
  // The failing call stores the size needed, which the next lines use to allocate the buffer.
  EXPECT_EQ(plat::reg_get_key_security(k, 4 | 1, nullptr, &size), uint32_t(plat::ERROR_INSUFFICIENT_BUFFER));
  std::vector<uint8_t> out(size);
  ASSERT_EQ(plat::reg_get_key_security(k, 4 | 1, out.data(), &size), 0u);
  plat::sd_parts_s got, given;
  ASSERT_TRUE(plat::parse_self_relative_sd(out.data(), size, &got));
  ASSERT_TRUE(plat::parse_self_relative_sd(sd.data(), sd.size(), &given));
  EXPECT_TRUE(got.dacl_present);
  // Only the DACLs are compared, since the descriptor read back also carries the owner and so
  // differs from the one that was set.
  EXPECT_EQ(got.dacl, given.dacl);
  const std::string admins = plat::well_known_sid(plat::SID_ADMINISTRATORS);
  EXPECT_EQ(std::string(got.owner.begin(), got.owner.end()), admins);  // inherited from the root
  EXPECT_TRUE(got.group.empty());
  EXPECT_FALSE(got.sacl_present);

  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sec", plat::KEY_READ, &ro), 0u);
  // The DACL grants Everyone full access, so the refusal comes from the handle, which was opened
  // for reading only.
  EXPECT_EQ(plat::reg_set_key_security(ro, 4, sd.data(), uint32_t(sd.size())), uint32_t(plat::ERROR_ACCESS_DENIED));
  plat::reg_close_key(ro);
  plat::reg_close_key(k);
}

TEST_F(RegistryStandIn, OpeningAsksTheKeysDaclForTheCallersToken) {
  plat::hkey_t k = nullptr, o = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  // Everyone may read; nobody may write.
  std::vector<uint8_t> sd = dacl_sd({{plat::SID_EVERYONE, plat::KEY_READ}});
  // k was granted full access when it was created and keeps it, so it can still replace the DACL
  // further down even though a new open with that access would now fail.
  ASSERT_EQ(plat::reg_set_key_security(k, 4, sd.data(), uint32_t(sd.size())), 0u);
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_ALL_ACCESS, &o), 5u);
  EXPECT_EQ(o, nullptr);
  bool created = true;
  EXPECT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_WRITE, &o, &created), 5u);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_READ, &o), 0u);
  plat::reg_close_key(o);

  // Only LocalSystem: a user's token, impersonated, is refused; the process (LocalSystem) is not.
  ASSERT_EQ(plat::net_user_add(nullptr, u"U", u"Long-enough-secret-1", plat::UF_NORMAL_ACCOUNT), 0u);
  plat::token_t user = nullptr;
  ASSERT_TRUE(plat::logon_user(u"U", u".", u"Long-enough-secret-1", plat::LOGON32_LOGON_INTERACTIVE,
                               plat::LOGON32_PROVIDER_DEFAULT, &user));
  sd = dacl_sd({{plat::SID_LOCAL_SYSTEM, plat::KEY_ALL_ACCESS}});
  ASSERT_EQ(plat::reg_set_key_security(k, 4, sd.data(), uint32_t(sd.size())), 0u);
  // Until revert_to_self, opens are judged by the user's token. The check in between is an EXPECT,
  // so a failure there does not return from the test with the impersonation still in force.
  ASSERT_TRUE(plat::impersonate_logged_on_user(user));
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_READ, &o), 5u);
  ASSERT_TRUE(plat::revert_to_self());
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_ALL_ACCESS, &o), 0u);
  plat::reg_close_key(o);

  // A key without a DACL allows all.
  sd = dacl_sd({}, false);
  ASSERT_EQ(plat::reg_set_key_security(k, 4, sd.data(), uint32_t(sd.size())), 0u);
  // The same user who was refused above now gets full access.
  ASSERT_TRUE(plat::impersonate_logged_on_user(user));
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acl", plat::KEY_ALL_ACCESS, &o), 0u);
  ASSERT_TRUE(plat::revert_to_self());
  plat::reg_close_key(o);
  plat::close_token(user);
  plat::reg_close_key(k);
}

// A create the new key's DACL refuses leaves no key behind, neither for this
// process nor in the file a later change writes.
TEST_F(RegistryStandIn, ARefusedCreateLeavesNoKey) {
  plat::hkey_t k = nullptr, o = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ro", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  std::vector<uint8_t> sd = dacl_sd({{plat::SID_EVERYONE, plat::KEY_READ}});  // inherited by new keys
  ASSERT_EQ(plat::reg_set_key_security(k, 4, sd.data(), uint32_t(sd.size())), 0u);
  // Starts as true so that the check below shows the failed call really wrote false.
  bool created = true;
  // k itself allows writing, so the refusal comes from the DACL the new keys inherit. Two levels
  // are missing, and the intermediate New must vanish along with Deeper.
  EXPECT_EQ(plat::reg_create_key(k, u"New\\Deeper", plat::KEY_WRITE, &o, &created), 5u);
  EXPECT_FALSE(created);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(plat::reg_open_key(k, u"New", plat::KEY_READ, &o), 2u);
  ASSERT_EQ(set_dword(k, u"later", 1), 0u);  // writes the file again
  std::ifstream in(root_ + "/registry/registry.dat");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Finding "later" proves the file was written after the refused create; without that, the
  // absence of "New" would show nothing.
  EXPECT_NE(file.find("later"), std::string::npos);
  EXPECT_EQ(file.find("New"), std::string::npos);
  EXPECT_EQ(plat::reg_open_key(k, u"New", plat::KEY_READ, &o), 2u);
  plat::reg_close_key(k);
}

TEST_F(RegistryStandIn, SaveAndRestoreReplaceContent) {
  plat::hkey_t k = nullptr, sub = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\H", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat::reg_create_key(k, u"Sub\\Deep", plat::KEY_ALL_ACCESS, &sub, nullptr), 0u);
  ASSERT_EQ(set_dword(sub, u"x y%", 7), 0u);  // a name that needs escaping
  // Widens the path: the five characters of "/tmp/" are skipped in root_ and put back as a UTF-16
  // literal. The characters are plain ASCII, so copying them one by one is enough.
  std::u16string file = u"/tmp/" + std::u16string(root_.begin() + 5, root_.end()) + u"/h.hive";
  ASSERT_EQ(plat::reg_save_key(k, file.c_str()), 0u);
  // Saving does not overwrite an existing file.
  EXPECT_EQ(plat::reg_save_key(k, file.c_str()), uint32_t(plat::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(plat::reg_save_key(k, nullptr), uint32_t(plat::ERROR_INVALID_PARAMETER));

  plat::hkey_t other = nullptr;
  // Gives the target key content of its own, which the restore has to remove. The handle is then
  // reopened one level up, on Other, because that is the key to be replaced.
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_CURRENT_USER, u"Other\\Junk", plat::KEY_ALL_ACCESS, &other, nullptr), 0u);
  plat::reg_close_key(other);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_CURRENT_USER, u"Other", plat::KEY_ALL_ACCESS, &other), 0u);
  // The copy holds what lies below H and not the name H, so Sub\Deep appears directly under Other,
  // in a different root key from the one it was saved from.
  ASSERT_EQ(plat::reg_restore_key(other, file.c_str(), plat::REG_FORCE_RESTORE), 0u);
  plat::hkey_t r = nullptr;
  EXPECT_EQ(plat::reg_open_key(other, u"Junk", plat::KEY_READ, &r), 2u);
  ASSERT_EQ(plat::reg_open_key(other, u"Sub\\Deep", plat::KEY_READ, &r), 0u);
  uint32_t v = 0;
  EXPECT_EQ(get_dword(r, u"x y%", &v), 0u);
  EXPECT_EQ(v, 7u);

  std::u16string junk = file + u"x";
  std::ofstream(std::string(junk.begin(), junk.end())) << "not a hive\n";
  // A file that is there but malformed and a file that is missing give different errors.
  EXPECT_EQ(plat::reg_restore_key(other, junk.c_str(), 0), uint32_t(plat::ERROR_BADDB));
  EXPECT_EQ(plat::reg_restore_key(other, (file + u"missing").c_str(), 0), 2u);
  for (auto h : {k, sub, other, r}) plat::reg_close_key(h);
}

TEST_F(RegistryStandIn, HostsAreSeparateAndStatePersistsAcrossProcesses) {
  std::string second = make_temp_root();
  plat::hkey_t before = nullptr;  // loads this host's tree before the child changes it
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", plat::KEY_READ, &before), 2u);
  // The child inherits the loaded tree and the current host root.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never gets to TearDown, which would remove the directory
  // the parent still has to read. Its exit status tells the parent whether every write worked.
  if (pid == 0) {
    // The child writes to both hosts and leaves.
    plat::hkey_t k = nullptr;
    bool ok = plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", plat::KEY_ALL_ACCESS, &k, nullptr) == 0 &&
              set_dword(k, u"v", 1) == 0;
    plat::set_host_root(second);
    plat::hkey_t k2 = nullptr;
    ok = ok && plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", plat::KEY_ALL_ACCESS, &k2, nullptr) == 0 &&
         set_dword(k2, u"v", 2) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each host got a different number, so a mix-up of the two would show. For root_, this process
  // had already loaded a tree without SOFTWARE\P, so finding the key means it picked up the other
  // process's change.
  for (auto [host, want] : {std::pair<std::string, uint32_t>{root_, 1}, {second, 2}}) {
    plat::set_host_root(host);
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", plat::KEY_READ, &k), 0u);
    uint32_t v = 0;
    EXPECT_EQ(get_dword(k, u"v", &v), 0u);
    EXPECT_EQ(v, want);
    plat::reg_close_key(k);
  }
  ha_test::remove_tree(second);
  plat::reg_close_key(before);
}

TEST_F(RegistryStandIn, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Names run from T0a to T3t, all distinct, so 4 threads with 20 keys each must leave 80
      // subkeys. An update overwritten by another thread shows up as a smaller count.
      for (int i = 0; i < 20; ++i) {
        std::u16string name = u"T";
        name += char16_t(u'0' + t);
        name += char16_t(u'a' + i);
        plat::hkey_t k = nullptr;
        // A failure is not reported here; it leaves a key missing from the count below.
        if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, (u"SOFTWARE\\C\\" + name).c_str(), plat::KEY_ALL_ACCESS, &k,
                                 nullptr) == 0)
          plat::reg_close_key(k);
      }
    });
  for (auto& t : ts) t.join();
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\C", plat::KEY_READ, &k), 0u);
  uint32_t subs = 0;
  EXPECT_EQ(plat::reg_query_info_key(k, &subs, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(subs, 80u);
  plat::reg_close_key(k);
}

// The tree's file is saved through the file-system seam: a step the disk
// refuses is reported, and the change it carried is not kept.
TEST_F(RegistryStandIn, ASaveTheDiskRefusesIsReportedAndLeavesNothing) {
  // Created before any fault is installed, so only the save of the value can fail.
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Saved", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  for (const plat::fs_step_e step : {plat::fs_step_e::sync, plat::fs_step_e::rename}) {
    SCOPED_TRACE(plat::fs_step_name(step));
    plat::fault_fs_c faults;
    // The trailing star also matches longer names that begin with registry.dat, not just the file
    // itself.
    faults.add({step, "*/registry/registry.dat*", EIO, 1, 0});
    {
      // The faults apply only inside this block, so the read after it uses the ordinary file
      // system.
      plat::fs_scope_c installed(faults);
      EXPECT_NE(set_dword(k, u"v", 1), 0u);
    }
    EXPECT_GE(faults.failures(), 1u);
    uint32_t v = 0;
    // The value must also be gone from the tree in memory, or this process would see a change that
    // no other process can.
    EXPECT_EQ(get_dword(k, u"v", &v), uint32_t(plat::ERROR_FILE_NOT_FOUND));
  }
  EXPECT_EQ(set_dword(k, u"v", 2), 0u);
  uint32_t v = 0;
  EXPECT_EQ(get_dword(k, u"v", &v), 0u);
  EXPECT_EQ(v, 2u);
  plat::reg_close_key(k);
}

// A saved key's copy reaches the disk through the file-system seam: a sync
// the disk refuses fails the save and leaves no copy, so saving again works.
TEST_F(RegistryStandIn, ASavedCopyTheDiskRefusesIsReportedAndLeavesNoFile) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kept", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(set_dword(k, u"v", 3), 0u);
  // A directory of its own, so that counting its entries reveals any leftover of a failed save.
  const std::string dir = root_ + "/saves";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/kept.hive";
  const std::u16string wide(file.begin(), file.end());
  const struct {
    const char* what;
    // Patterns ending in "kept.hive.*" match only names with a further suffix, so those faults hit
    // the copy before it bears its final name.
    plat::fs_fault_s fault;
  } cases[] = {
      {"the copy's sync fails", {plat::fs_step_e::sync, "*/saves/kept.hive.*", EIO, 1, 0}},
      {"the directory's sync fails", {plat::fs_step_e::sync_dir, "*/saves", EIO, 1, 0}},
      {"the disk is full", {plat::fs_step_e::write, "*/saves/kept.hive.*", ENOSPC, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add(c.fault);
    {
      plat::fs_scope_c installed(faults);
      EXPECT_NE(plat::reg_save_key(k, wide.c_str()), 0u);
    }
    EXPECT_EQ(faults.failures(), 1u);
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
    size_t entries = 0;
    // Looks for leftovers under any name, since checking the final path alone would miss a partial
    // copy.
    for (auto& e : std::filesystem::directory_iterator(dir)) entries += !e.path().empty();
    EXPECT_EQ(entries, 0u);
  }
  // A remnant of the failed saves would make this fail with ERROR_ALREADY_EXISTS, as the repeated
  // save below does.
  EXPECT_EQ(plat::reg_save_key(k, wide.c_str()), 0u);
  EXPECT_EQ(plat::reg_save_key(k, wide.c_str()), uint32_t(plat::ERROR_ALREADY_EXISTS));
  plat::reg_close_key(k);
}

// True once some lock request on the file waits ("->" in /proc/locks).
bool lock_waiter_on(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // Lines of /proc/locks give the file as major:minor:inode followed by a space. With the colon
  // and the space around it, inode 12 does not match 512 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// A writer waiting for the host's file lock, held by another owner, holds up
// no reader of the tree: the shared lock still lets readers in.
TEST_F(RegistryStandIn, AWriterWaitingForTheFileLockStallsNoReader) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Read", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(set_dword(k, u"v", 5), 0u);
  // A description of its own, as another process holds it.
  const std::string lock_file = root_ + "/registry/registry.lock";
  // flock locks belong to the open file description, so this one conflicts with the registry's own
  // even within one process. There is no O_CREAT: the writes above must already have made the
  // file.
  const int other = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A shared lock keeps out a writer that needs it exclusively, but not other shared holders.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    plat::hkey_t w = nullptr;
    EXPECT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Write", plat::KEY_ALL_ACCESS, &w, nullptr),
              0u);
    plat::reg_close_key(w);
    written = true;
  });
  // Waits up to about a minute until the kernel lists a blocked request, so that the read below
  // really happens while the writer is queued.
  for (int i = 0; i < 60000 && !lock_waiter_on(lock_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(lock_waiter_on(lock_file));
  // Runs on its own thread so that a stalled read shows as a time-out.
  auto read = std::async(std::launch::async, [&] {
    uint32_t v = 0;
    return get_dword(k, u"v", &v) == 0 ? v : 0;
  });
  // The outcome is only noted here and asserted after the join: returning from the test with the
  // writer still joinable would terminate the process.
  const bool read_done = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_FALSE(written);
  ::close(other);  // lets the writer in
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_TRUE(read_done);
  EXPECT_EQ(read.get(), 5u);
  plat::reg_close_key(k);
}

}  // namespace

TEST_F(RegistryStandIn, AnotherHostsRegistryThroughTheRemoteHostsTable) {
  // The second host's root lies beneath root_, so TearDown removes it too.
  const std::string other = root_ + "/hosts/dns1";
  ASSERT_TRUE(plat::make_dirs(other));
  // The first entry shows what is accepted: a name in another case and a path with a trailing
  // slash. The others are a relative path with "..", a plain relative path, an absolute path
  // containing ".." and a line with a third word.
  std::ofstream(root_ + "/remote_hosts.cfg") << "# hosts\nDNS1 " << other << "/\nbad ../x\nrel hosts/x\n"
                                             << "dots " << root_ << "/../x\nextra " << other << " x\n";
  plat::hkey_t remote = nullptr, k = nullptr;
  struct case_s {
    const char* machine;
    // An unusable entry gives the same 53 as a name that is not in the table.
    uint32_t error;
  } const cases[] = {{"\\\\dns1", 0}, {"dns1", 0}, {"bad", 53}, {"rel", 53}, {"dots", 53}, {"extra", 53}, {"none", 53}};
  for (const auto& c : cases) {
    EXPECT_EQ(plat::reg_connect_registry(c.machine, plat::HKEY_LOCAL_MACHINE, &remote), c.error) << c.machine;
    if (remote) plat::reg_close_key(remote);
    // Closing does not clear the variable, so without this a failed connect could lead to closing
    // the previous handle again.
    remote = nullptr;
  }
  // HKEY_CURRENT_USER cannot be reached through a remote connection, even on a host that is known.
  EXPECT_EQ(plat::reg_connect_registry("dns1", plat::HKEY_CURRENT_USER, &remote), 6u);
  // A value written through the remote handle lands in that host's registry only.
  ASSERT_EQ(plat::reg_connect_registry("dns1", plat::HKEY_LOCAL_MACHINE, &remote), 0u);
  ASSERT_EQ(plat::reg_create_key(remote, u"SOFTWARE\\Zones\\ha.test", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  EXPECT_EQ(set_dword(k, u"Aging", 1), 0u);
  plat::reg_close_key(k);
  plat::reg_close_key(remote);
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zones", plat::KEY_READ, &k), 2u);
  ASSERT_EQ(plat::reg_connect_registry("", plat::HKEY_LOCAL_MACHINE, &remote), 0u);  // this host
  EXPECT_EQ(plat::reg_open_key(remote, u"SOFTWARE\\Zones", plat::KEY_READ, &k), 2u);
  plat::reg_close_key(remote);
  // Makes the other host the local one, so an ordinary open shows that the remote write went into
  // the registry file under that directory.
  plat::set_host_root(other);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zones\\ha.test", plat::KEY_READ, &k), 0u);
  uint32_t v = 0;
  EXPECT_EQ(get_dword(k, u"Aging", &v), 0u);
  EXPECT_EQ(v, 1u);
  plat::reg_close_key(k);
}
