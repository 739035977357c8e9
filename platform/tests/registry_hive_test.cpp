// Hive files mounted in the registry stand-in: real REGF files made by the
// test (filled with hivexregedit), read back with hivexget and hivexsh.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "process_token_fixture.h"
#include "platform/accounts.h"
#include "platform/fault_fs.h"
#include "platform/file_security.h"
#include "platform/named_security.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"

namespace {

using ha_test::hivexget;

class RegistryHive : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    hive_ = _root + "/SYSTEM";
    ASSERT_TRUE(ha_test::write_empty_regf(hive_));
  }
  std::u16string file() const { return plat::utf8_to_utf16(hive_); }
  uint32_t load(const char16_t* name = u"Mnt") {
    return plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, name, file().c_str());
  }
  std::string hive_;
};

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

uint32_t set_text(plat::hkey_t k, const char16_t* name, const std::u16string& text) {
  return plat::reg_set_value(k, name, plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2));
}

TEST_F(RegistryHive, LoadedKeysAreReachableAndWrittenAtFlushAndUnload) {
  ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002]\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control]\n"
                                   "\"SystemBootDevice\"=\"multi(0)disk(0)rdisk(1)partition(2)\"\n"));
  ASSERT_EQ(load(), 0u);
  plat::hkey_t sel = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"mnt\\SELECT", plat::KEY_ALL_ACCESS, &sel), 0u);
  uint32_t current = 0, size = 4, type = 0;
  ASSERT_EQ(plat::reg_query_value(sel, u"Current", &type, &current, &size), 0u);
  EXPECT_EQ(type, plat::REG_DWORD);
  EXPECT_EQ(current, 2u);

  // A change is in the stand-in at once and in the file after the flush.
  const uint32_t three = 3;
  ASSERT_EQ(plat::reg_set_value(sel, u"Current", plat::REG_DWORD, &three, 4), 0u);
  plat::hkey_t made = nullptr;
  ASSERT_EQ(plat::reg_create_key(sel, u"New\\Deeper", plat::KEY_ALL_ACCESS, &made, nullptr), 0u);
  ASSERT_EQ(set_text(made, u"Text", u"h\u00e9llo"), 0u);
  const std::string bytes("\x01\x00\xff", 3);
  ASSERT_EQ(plat::reg_set_value(made, nullptr, plat::REG_BINARY, bytes.data(), 3), 0u);
  std::string out;
  ASSERT_TRUE(hivexget(hive_, "\\Select", "Current", &out));
  EXPECT_EQ(out, "2");
  ASSERT_EQ(plat::reg_flush_key(plat::HKEY_LOCAL_MACHINE), 0u);
  ASSERT_TRUE(hivexget(hive_, "\\Select", "Current", &out));
  EXPECT_EQ(out, "3");
  ASSERT_TRUE(hivexget(hive_, "\\Select\\New\\Deeper", "Text", &out));
  EXPECT_EQ(out, "h\u00e9llo");
  ASSERT_TRUE(hivexget(hive_, "\\ControlSet002\\Control", "SystemBootDevice", &out));
  EXPECT_EQ(out, "multi(0)disk(0)rdisk(1)partition(2)");

  // Listed among HKLM's keys while it is mounted.
  std::vector<std::string> listed;
  char16_t name[300];
  for (uint32_t i = 0;; ++i) {
    uint32_t len = 300;
    if (plat::reg_enum_key(plat::HKEY_LOCAL_MACHINE, i, name, &len) != 0) break;
    listed.push_back(plat::utf16_to_utf8(name));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Mnt", "SOFTWARE", "SYSTEM"}));
  uint32_t subkeys = 0;
  ASSERT_EQ(plat::reg_query_info_key(plat::HKEY_LOCAL_MACHINE, &subkeys, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(subkeys, 3u);

  // Not while a key of it is open; its keys are gone after the unload.
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), uint32_t(plat::ERROR_ACCESS_DENIED));
  ASSERT_EQ(plat::reg_delete_value(made, u"Text"), 0u);
  plat::reg_close_key(made);
  plat::reg_close_key(sel);
  ASSERT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_READ, &sel), 2u);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 2u);
  EXPECT_FALSE(hivexget(hive_, "\\Select\\New\\Deeper", "Text", &out));
  ASSERT_TRUE(ha_test::hivexsh(hive_, "cd \\Select\\New\\Deeper\nlsval\n", &out)) << out;
  EXPECT_NE(out.find("\"@\"=hex(3):01,00,ff"), std::string::npos) << out;

  // Loaded again, under another name, with what was committed.
  ASSERT_EQ(load(u"Again"), 0u);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Again\\Select\\New\\Deeper", plat::KEY_READ, &made), 0u);
  size = 0;
  EXPECT_EQ(plat::reg_query_value(made, u"Text", nullptr, nullptr, &size), 2u);
  size = 3;
  char got[3] = {};
  ASSERT_EQ(plat::reg_query_value(made, nullptr, &type, got, &size), 0u);
  EXPECT_EQ(std::string(got, 3), bytes);
  plat::reg_close_key(made);
  EXPECT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"Again", 0), uint32_t(plat::ERROR_ACCESS_DENIED));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Again"), 0u);
}

TEST_F(RegistryHive, RefusedFilesAndNames) {
  auto patched = [&](size_t at, uint32_t v, bool fix_sum) {
    std::vector<unsigned char> b = ha_test::empty_regf();
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    if (fix_sum) {
      const uint32_t sum = ha_test::regf_checksum(b);
      for (int i = 0; i < 4; ++i) b[508 + i] = static_cast<unsigned char>(sum >> (8 * i));
    }
    return b;
  };
  std::vector<unsigned char> short_file = ha_test::empty_regf();
  short_file.resize(300);
  std::vector<unsigned char> no_bins = ha_test::empty_regf();
  no_bins.resize(4096);
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    uint32_t want;
  } files[] = {
      {"sequence numbers differ", patched(8, 5, true), plat::ERROR_BADDB},
      {"checksum wrong", patched(508, 0x1234, false), plat::ERROR_BADDB},
      {"not a hive", patched(0, 0x66676572 ^ 0x20, true), plat::ERROR_BADDB},
      {"shorter than its header", short_file, plat::ERROR_BADDB},
      {"header without bins", no_bins, plat::ERROR_BADDB},
      {"bins larger than the file", patched(0x28, 0xFB002000, true), plat::ERROR_BADDB},
      {"bins not whole pages", patched(0x28, 0x1001, true), plat::ERROR_BADDB},
      {"the top key's security cell past the bins", patched(0x1020 + 48, 0x7FFFFFF0, true), plat::ERROR_BADDB},
      {"the top key's security cell its own nk cell", patched(0x1020 + 48, 0x20, true), plat::ERROR_BADDB},
      {"sound", ha_test::empty_regf(), 0},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(ha_test::write_bytes(hive_, f.bytes));
    EXPECT_EQ(load(), f.want) << f.what;
    if (f.want == 0) {
      EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
    }
  }
  // A value name longer than Windows allows (no enumerator could hold it).
  for (const auto& [units, want] : {std::pair<size_t, uint32_t>{16383, 0}, {16384, plat::ERROR_BADDB}}) {
    ASSERT_TRUE(ha_test::write_empty_regf(hive_));
    ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\K]\n\"" + std::string(units, 'n') +
                                         "\"=dword:00000001\n"));
    EXPECT_EQ(load(), want) << units;
    if (want == 0) {
      EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
    }
  }
  ASSERT_TRUE(ha_test::write_empty_regf(hive_));
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", (file() + u".missing").c_str()), 2u);
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::utf8_to_utf16(_root).c_str()),
            uint32_t(plat::ERROR_ACCESS_DENIED));
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_CURRENT_USER, u"Mnt", file().c_str()), uint32_t(plat::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(load(u"A\\B"), uint32_t(plat::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(load(u"software"), uint32_t(plat::ERROR_ALREADY_EXISTS));
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(load(), uint32_t(plat::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(load(u"Twice"), uint32_t(plat::ERROR_SHARING_VIOLATION));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE"), uint32_t(plat::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// The file is read again when the mount is written back: one spoiled on disk
// since the load (bins claimed beyond its end) is left as it is.
TEST_F(RegistryHive, AFileSpoiledAfterTheLoadIsNotWrittenBack) {
  ASSERT_EQ(load(), 0u);
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_ALL_ACCESS, &k), 0u);
  const uint32_t one = 1;
  ASSERT_EQ(plat::reg_set_value(k, u"v", plat::REG_DWORD, &one, 4), 0u);
  std::vector<unsigned char> spoiled = ha_test::empty_regf();
  for (int i = 0; i < 4; ++i) spoiled[0x28 + i] = static_cast<unsigned char>(0xFB002000u >> (8 * i));
  const uint32_t sum = ha_test::regf_checksum(spoiled);
  for (int i = 0; i < 4; ++i) spoiled[508 + i] = static_cast<unsigned char>(sum >> (8 * i));
  ASSERT_TRUE(ha_test::write_bytes(hive_, spoiled));
  EXPECT_EQ(plat::reg_flush_key(k), uint32_t(plat::ERROR_REGISTRY_IO_FAILED));
  struct stat st{};
  ASSERT_EQ(::stat(hive_.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), spoiled.size());
  plat::reg_close_key(k);
  // A sound file again: the mount goes.
  ASSERT_TRUE(ha_test::write_bytes(hive_, ha_test::empty_regf()));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// The hive's write-back reaches the disk through the file-system seam: a
// step the disk refuses fails the flush, the hive keeps its old content and
// no temporary stays beside it; the next flush writes the change.
TEST_F(RegistryHive, AWriteBackTheDiskRefusesIsReportedAndKeepsTheOldHive) {
  ASSERT_EQ(load(), 0u);
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_ALL_ACCESS, &k), 0u);
  ASSERT_EQ(set_text(k, u"Kept", u"new"), 0u);
  const struct {
    const char* what;
    plat::fs_fault_s fault;
  } cases[] = {
      {"the copy's sync fails", {plat::fs_step_e::sync, "*/SYSTEM.*", EIO, 1, 0}},
      {"the rename fails", {plat::fs_step_e::rename, "*/SYSTEM", EIO, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add(c.fault);
    {
      plat::fs_scope_c installed(faults);
      EXPECT_EQ(plat::reg_flush_key(k), uint32_t(plat::ERROR_REGISTRY_IO_FAILED));
    }
    EXPECT_EQ(faults.failures(), 1u);
    std::string out;
    EXPECT_FALSE(hivexget(hive_, "\\", "Kept", &out) && out == "new");
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(_root))
      entries += e.path().filename().string().rfind("SYSTEM", 0) == 0;
    EXPECT_EQ(entries, 1u);
  }
  ASSERT_EQ(plat::reg_flush_key(k), 0u);
  std::string out;
  ASSERT_TRUE(hivexget(hive_, "\\", "Kept", &out));
  EXPECT_EQ(out, "new");
  plat::reg_close_key(k);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// A descriptor owned by owner, group LocalSystem, with a DACL of the entries
// given (none: no DACL).
std::vector<uint8_t> owned_sd(const char* owner, const std::vector<std::pair<const char*, uint32_t>>& dacl) {
  plat::sd_parts_s p;
  p.owner = bytes_of(plat::well_known_sid(owner));
  p.group = bytes_of(plat::well_known_sid(plat::SID_LOCAL_SYSTEM));
  p.dacl_present = !dacl.empty();
  if (p.dacl_present) p.dacl = plat::allowed_acl(dacl);
  return plat::make_self_relative_sd(p);
}

// The security a key shows (owner, group, DACL) is that of sd.
void expect_shown(const char16_t* path, const std::vector<uint8_t>& sd) {
  SCOPED_TRACE(plat::utf16_to_utf8(path));
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ | plat::READ_CONTROL, &k), 0u);
  unsigned char buf[512];
  uint32_t size = sizeof buf;
  const uint32_t info = plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION;
  const uint32_t e = plat::reg_get_key_security(k, info, buf, &size);
  plat::reg_close_key(k);
  ASSERT_EQ(e, 0u);
  plat::sd_parts_s got, want;
  ASSERT_TRUE(plat::parse_self_relative_sd(buf, size, &got));
  ASSERT_TRUE(plat::parse_self_relative_sd(sd.data(), sd.size(), &want));
  EXPECT_EQ(got.owner, want.owner);
  EXPECT_EQ(got.group, want.group);
  EXPECT_EQ(got.dacl_present, want.dacl_present);
  EXPECT_EQ(got.dacl, want.dacl);
}

// A hive of keys with three security cells: the top key's (shared with
// Plain), Own's (shared with its subkeys) and Solo's alone.
class RegistryHiveSecurity : public RegistryHive {
 protected:
  void SetUp() override {
    RegistryHive::SetUp();
    ASSERT_TRUE(ha_test::write_bytes(hive_, ha_test::regf_with_keys({{"ROOT", -1, 0},
                                                                     {"Own", 0, 1},
                                                                     {"Kid", 1, 1},
                                                                     {"Gone", 1, 1},
                                                                     {"Plain", 0, 0},
                                                                     {"Solo", 0, 2}},
                                                                    sds_)));
    before_ = ha_test::read_regf_security(ha_test::read_bytes(hive_));
    ASSERT_EQ(before_.inconsistency(), "");
    ASSERT_EQ(before_.keys.size(), 6u);
    ASSERT_EQ(before_.cells.size(), 3u);
  }
  // The cell a key named before the test.
  uint32_t cell_before(const char* path) const { return before_.key(path) ? before_.key(path)->sk : 0; }

  const std::vector<std::vector<uint8_t>> sds_ = {
      owned_sd(plat::SID_LOCAL_SYSTEM, {}),
      owned_sd(plat::SID_ADMINISTRATORS, {{plat::SID_LOCAL_SYSTEM, plat::KEY_ALL_ACCESS}, {plat::SID_EVERYONE, plat::KEY_READ}}),
      owned_sd(plat::SID_LOCAL_SERVICE, {{plat::SID_LOCAL_SYSTEM, plat::KEY_ALL_ACCESS}}),
  };
  ha_test::regf_security_view before_;
};

// Keys whose security cells differ keep them through a commit. The stand-in
// shows each mounted key's own descriptor; after a changed value, a new key,
// two deleted ones and one of them made again, every key that stayed names
// its old cell with the same bytes, the new ones their parent's, and the
// cells' list and counts agree with the keys (a deleted key's cell shared
// with others stays; one no key names any more leaves the list).
TEST_F(RegistryHiveSecurity, KeysKeepTheirSecurityCellsThroughACommit) {
  const auto& sds = sds_;
  std::string out;
  ASSERT_TRUE(ha_test::hivexsh(hive_, "cd \\Own\\Kid\nlsval\n", &out)) << out;

  ASSERT_EQ(load(), 0u);
  const struct {
    const char16_t* path;
    size_t sd;
  } mounted[] = {{u"Mnt", 0}, {u"Mnt\\Own", 1}, {u"Mnt\\Own\\Kid", 1}, {u"Mnt\\Plain", 0}, {u"Mnt\\Solo", 2}};
  for (const auto& m : mounted) expect_shown(m.path, sds[m.sd]);

  plat::hkey_t own = nullptr, made = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\Own", plat::KEY_ALL_ACCESS, &own), 0u);
  ASSERT_EQ(set_text(own, u"Changed", u"yes"), 0u);
  ASSERT_EQ(plat::reg_create_key(own, u"New", plat::KEY_ALL_ACCESS, &made, nullptr), 0u);
  ASSERT_EQ(set_text(made, u"Text", u"new"), 0u);
  plat::reg_close_key(made);
  ASSERT_EQ(plat::reg_delete_key(own, u"Gone", 0), 0u);
  // Solo deleted and made again under its name: a new key, with its parent's cell.
  ASSERT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\Solo", 0), 0u);
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\SOLO", plat::KEY_ALL_ACCESS, &made, nullptr), 0u);
  plat::reg_close_key(made);
  ASSERT_EQ(plat::reg_flush_key(own), 0u);

  const ha_test::regf_security_view after = ha_test::read_regf_security(ha_test::read_bytes(hive_));
  EXPECT_EQ(after.inconsistency(), "");
  const struct {
    const char* path;
    const char* cell_of;  // the key whose cell it had (or, new, inherits)
    size_t sd;
  } kept[] = {{"\\", "\\", 0},
              {"\\Own", "\\Own", 1},
              {"\\Own\\Kid", "\\Own\\Kid", 1},
              {"\\Own\\New", "\\Own", 1},
              {"\\Plain", "\\Plain", 0},
              {"\\Solo", "\\", 0}};
  for (const auto& k : kept) {
    SCOPED_TRACE(k.path);
    const auto* now = after.key(k.path);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->sk, cell_before(k.cell_of));
    ASSERT_TRUE(after.cells.count(now->sk));
    EXPECT_EQ(after.cells.at(now->sk).descriptor, sds[k.sd]);
  }
  EXPECT_EQ(after.key("\\Own\\Gone"), nullptr);
  EXPECT_EQ(after.keys.size(), 6u);
  EXPECT_EQ(after.cells.size(), 2u);  // Solo's own cell is gone from the list
  ASSERT_TRUE(hivexget(hive_, "\\Own", "Changed", &out));
  EXPECT_EQ(out, "yes");
  ASSERT_TRUE(hivexget(hive_, "\\Own\\New", "Text", &out));
  EXPECT_EQ(out, "new");
  ASSERT_TRUE(ha_test::hivex_export(hive_, &out)) << out;
  EXPECT_NE(out.find("Kid]"), std::string::npos) << out;

  // Committed once more and loaded again: the same cells, shown as before.
  plat::reg_close_key(own);
  ASSERT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
  EXPECT_EQ(ha_test::read_regf_security(ha_test::read_bytes(hive_)).inconsistency(), "");
  ASSERT_EQ(load(u"Again"), 0u);
  expect_shown(u"Again\\Own\\New", sds[1]);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Again"), 0u);
}

// The empty hive's top key shows the descriptor its cell holds, byte for byte.
TEST_F(RegistryHive, TheTopKeyShowsItsCellsDescriptor) {
  const ha_test::regf_security_view raw = ha_test::read_regf_security(ha_test::empty_regf());
  ASSERT_EQ(raw.cells.size(), 1u);
  ASSERT_EQ(load(), 0u);
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_READ | plat::READ_CONTROL, &k), 0u);
  std::vector<uint8_t> sd(512);
  uint32_t size = uint32_t(sd.size());
  ASSERT_EQ(plat::reg_get_key_security(
                k, plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION,
                sd.data(), &size),
            0u);
  sd.resize(size);
  EXPECT_EQ(sd, raw.cells.begin()->second.descriptor);
  plat::reg_close_key(k);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// A caller's change of a mounted key's security reaches the hive: a key given
// a descriptor another cell holds shares that cell, one given a new
// descriptor gets a new cell in the list (its old one loses a reference, or
// leaves the list with its last), and a key made below it after the change
// shares its new cell.
TEST_F(RegistryHiveSecurity, AChangedSecurityIsWrittenToTheHive) {
  const auto& sds = sds_;
  const std::vector<uint8_t> fresh = owned_sd(plat::SID_ADMINISTRATORS, {{plat::SID_LOCAL_SYSTEM, plat::KEY_ALL_ACCESS}});
  const std::vector<uint8_t> lone = owned_sd(plat::SID_LOCAL_SERVICE, {{plat::SID_EVERYONE, plat::KEY_ALL_ACCESS}});
  ASSERT_EQ(load(), 0u);
  const struct {
    const char16_t* key;
    const std::vector<uint8_t>* sd;
  } changes[] = {{u"Mnt\\Own", &fresh}, {u"Mnt\\Plain", &sds[1]}, {u"Mnt\\Solo", &lone}};
  for (const auto& c : changes) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, c.key, plat::KEY_ALL_ACCESS, &k), 0u);
    ASSERT_EQ(plat::reg_set_key_security(k, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION,
                                         c.sd->data(), uint32_t(c.sd->size())),
              0u);
    plat::reg_close_key(k);
  }
  plat::hkey_t made = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\Own\\After", plat::KEY_ALL_ACCESS, &made, nullptr), 0u);
  plat::reg_close_key(made);
  ASSERT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);

  const ha_test::regf_security_view after = ha_test::read_regf_security(ha_test::read_bytes(hive_));
  EXPECT_EQ(after.inconsistency(), "");
  const struct {
    const char* path;
    const std::vector<uint8_t>* sd;
    const char* cell_of;  // the key whose old cell it names; null: a new cell
  } now[] = {{"\\", &sds[0], "\\"},
             {"\\Own", &fresh, nullptr},
             {"\\Own\\Kid", &sds[1], "\\Own"},
             {"\\Own\\Gone", &sds[1], "\\Own"},
             {"\\Own\\After", &fresh, nullptr},
             {"\\Plain", &sds[1], "\\Own"},
             {"\\Solo", &lone, nullptr}};
  for (const auto& k : now) {
    SCOPED_TRACE(k.path);
    const auto* key = after.key(k.path);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(after.cells.count(key->sk));
    EXPECT_EQ(after.cells.at(key->sk).descriptor, *k.sd);
    if (k.cell_of) EXPECT_EQ(key->sk, cell_before(k.cell_of));
  }
  ASSERT_NE(after.key("\\Own\\After"), nullptr);
  EXPECT_EQ(after.key("\\Own\\After")->sk, after.key("\\Own")->sk);
  EXPECT_EQ(after.cells.count(cell_before("\\Solo")), 0u);  // left with its last reference
  EXPECT_EQ(after.cells.size(), 4u);
  std::string out;
  ASSERT_TRUE(ha_test::hivex_export(hive_, &out)) << out;
  EXPECT_NE(out.find("After]"), std::string::npos) << out;
  ASSERT_TRUE(ha_test::hivexsh(hive_, "cd \\Solo\nlsval\n", &out)) << out;

  ASSERT_EQ(load(u"Again"), 0u);
  expect_shown(u"Again\\Own", fresh);
  expect_shown(u"Again\\Own\\Kid", sds[1]);
  expect_shown(u"Again\\Plain", sds[1]);
  expect_shown(u"Again\\Solo", lone);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Again"), 0u);
}

// A child that rewrites a large hive again and again is killed at its
// flush: the file is then the old hive or a new one, never torn.
TEST_F(RegistryHive, KilledWhileCommittingLeavesTheOldOrTheNewHive) {
  std::string reg;
  for (int i = 0; i < 400; ++i) {
    reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\K" + std::to_string(i) + "]\n";
    for (int j = 0; j < 8; ++j) reg += "\"V" + std::to_string(j) + "\"=\"" + std::string(200, char('a' + j)) + "\"\n";
    reg += "\n";
  }
  reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Mark]\n\"Round\"=dword:00000000\n";
  ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM", reg));
  struct stat before{};
  ASSERT_EQ(::stat(hive_.c_str(), &before), 0);
  for (int round = 0; round < 3; ++round) {
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fd[0]);
      if (load() != 0) ::_exit(2);
      plat::hkey_t k = nullptr;
      if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\Mark", plat::KEY_ALL_ACCESS, &k) != 0) ::_exit(3);
      for (uint32_t n = 1;; ++n) {
        plat::reg_set_value(k, u"Round", plat::REG_DWORD, &n, 4);
        if (::write(pipe_fd[1], "x", 1) != 1) ::_exit(4);  // about to commit
        if (plat::reg_flush_key(k) != 0) ::_exit(5);
      }
    }
    ::close(pipe_fd[1]);
    char c = 0;
    for (int seen = 0; seen < 1 + round; ++seen) ASSERT_EQ(::read(pipe_fd[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ::close(pipe_fd[0]);
    std::string out;
    ASSERT_TRUE(hivexget(hive_, "\\Mark", "Round", &out)) << "round " << round;
    EXPECT_FALSE(out.empty());
    ASSERT_TRUE(hivexget(hive_, "\\K399", "V7", &out));
    EXPECT_EQ(out, std::string(200, 'h'));
    ASSERT_TRUE(ha_test::hivexsh(hive_, "cd \\K17\nlsval\n"));
  }
  // Whatever temporary file a killed commit left is not the hive.
  struct stat after{};
  ASSERT_EQ(::stat(hive_.c_str(), &after), 0);
  EXPECT_GT(after.st_size, 8192);
}

}  // namespace

namespace {

// Keys named as the security functions name them ("MACHINE\..."), and the
// take-ownership privilege opening a key whose entries grant nothing.
class RegistryNamedSecurity : public process_token_fixture {};

bool take_ownership(bool on) {
  plat::token_t t = nullptr;
  plat::luid_t luid = 0;
  if (!plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &t)) return false;
  const bool ok = plat::lookup_privilege_value(nullptr, u"SeTakeOwnershipPrivilege", &luid) &&
                  plat::adjust_token_privileges(t, false, {{luid, on ? plat::SE_PRIVILEGE_ENABLED : 0u}});
  plat::close_token(t);
  return ok;
}

TEST_F(RegistryNamedSecurity, KeysByObjectNameAndOwnershipTakenByPrivilege) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  plat::sd_parts_s parts;
  parts.owner = bytes_of(plat::well_known_sid(plat::SID_LOCAL_SERVICE));
  parts.dacl_present = true;
  parts.dacl = plat::allowed_acl({});
  const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
  ASSERT_EQ(plat::reg_set_key_security(k, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, sd.data(),
                                       uint32_t(sd.size())),
            0u);
  plat::reg_close_key(k);

  const std::string name = "machine\\SOFTWARE\\Locked";
  std::vector<uint8_t> got;
  EXPECT_EQ(plat::get_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, &got),
            uint32_t(plat::ERROR_ACCESS_DENIED));
  const std::string me = plat::well_known_sid(plat::SID_LOCAL_SYSTEM);
  EXPECT_EQ(plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::OWNER_SECURITY_INFORMATION, me.data(),
                                          nullptr, nullptr, nullptr),
            uint32_t(plat::ERROR_ACCESS_DENIED));
  ASSERT_TRUE(take_ownership(true));
  EXPECT_EQ(plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::OWNER_SECURITY_INFORMATION, me.data(),
                                          nullptr, nullptr, nullptr),
            0u);
  ASSERT_TRUE(take_ownership(false));
  // The owner may read and rewrite the entries.
  const std::vector<uint8_t> full = plat::allowed_acl({{plat::SID_LOCAL_SYSTEM, plat::KEY_ALL_ACCESS}});
  EXPECT_EQ(plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, full.data(), nullptr),
            0u);
  ASSERT_EQ(plat::get_named_security_info(name, plat::SE_REGISTRY_KEY,
                                          plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, &got),
            0u);
  plat::sd_parts_s read;
  ASSERT_TRUE(plat::parse_self_relative_sd(got.data(), got.size(), &read));
  EXPECT_EQ(read.owner, bytes_of(me));
  EXPECT_EQ(read.dacl, full);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", plat::KEY_ALL_ACCESS, &k), 0u);
  plat::reg_close_key(k);

  for (const char* bad : {"NOWHERE\\SOFTWARE", "MACHINES\\SOFTWARE"})
    EXPECT_EQ(plat::get_named_security_info(bad, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, &got),
              uint32_t(plat::ERROR_INVALID_PARAMETER))
        << bad;
  EXPECT_EQ(plat::get_named_security_info("MACHINE\\SOFTWARE\\Missing", plat::SE_REGISTRY_KEY,
                                          plat::DACL_SECURITY_INFORMATION, &got),
            2u);
}

// Windows finds a hive file named in any case (config\software is the file SOFTWARE): the load
// reads it and writes back into it; a name two files match in case only is not guessed.
TEST_F(RegistryHive, AHiveFileIsFoundInAnyCaseOfItsName) {
  std::filesystem::create_directories(_root + "/Windows/System32/config");
  const std::string real = _root + "/Windows/System32/config/SOFTWARE";
  ASSERT_TRUE(ha_test::write_empty_regf(real));
  const std::u16string asked = plat::utf8_to_utf16(_root + "/windows/system32/CONFIG/software");
  ASSERT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", asked.c_str()), 0u);
  plat::hkey_t k = nullptr;
  bool created = false;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\QV", plat::KEY_ALL_ACCESS, &k, &created), 0u);
  EXPECT_EQ(set_text(k, u"Install_Dir", u"C:\\Engine"), 0u);
  plat::reg_close_key(k);
  ASSERT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
  std::string got;
  ASSERT_TRUE(hivexget(real, "\\QV", "Install_Dir", &got));
  EXPECT_EQ(got, "C:\\Engine");
  EXPECT_FALSE(std::filesystem::exists(_root + "/windows"));
  // SOFTWARE and Software both match "software": neither is taken.
  ASSERT_TRUE(ha_test::write_empty_regf(_root + "/Windows/System32/config/Software"));
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", asked.c_str()), 2u);
}

}  // namespace
