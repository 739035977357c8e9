// BCD stores made as real hive files (hivexregedit, or the host's registry),
// updated, and read back with hivexget or through the registry whole.
#include "sleep_recorder.h"
#include "storage_utilities/bcd_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/registry.h"
#include "bcd_store.h"
#include "regf_fixture.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "process_token_fixture.h"

struct bcd_file_test_access {
  static bool recovery_mode(bcd_file_c& b) { return b._update_recovery_mode(); }
};

namespace {

const char* const user_sid = "S-1-5-21-1-2-3-1001";
using ha_test::boot_manager;
using ha_test::loader;
using ha_test::partition_element;
using ha_test::pattern;
using ha_test::recovery;
using ha_test::store_value;
using ha_test::store_s;
using ha_test::store_text;

class bcd_file : public process_token_fixture {
 protected:
  void SetUp() override {
    process_token_fixture::SetUp();
    sleep_ = std::make_unique<sleep_recorder_c>([](uint32_t) {});
    plat::make_dirs(host("Boot"));
    token(std::string("user ") + user_sid + "\ngroup S-1-5-32-544 7\nprivilege SeTakeOwnershipPrivilege 0\n"
          "privilege SeBackupPrivilege 2\nprivilege SeRestorePrivilege 2\n");
  }
  void TearDown() override {
    sleep_.reset();
    process_token_fixture::TearDown();
  }
  void make(const store_s& s) {
    ASSERT_TRUE(ha_test::write_empty_regf(store(), "BCD"));
    ASSERT_TRUE(ha_test::hivex_merge(store(), "HKEY_LOCAL_MACHINE\\BCD", store_text(s)));
  }
  std::string store() const { return host("Boot/BCD"); }
  // An element's bytes as the file holds them; empty when it has none.
  std::vector<uint8_t> element(const std::string& object, const std::string& name) const {
    return ha_test::bcd_element(store(), object, name);
  }
  // Nothing of the store stays mounted: it loads again under a new name.
  void expect_unloaded() {
    const std::u16string f = utf8_to_wstring(store());
    EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Check", f.c_str()), 0u);
    EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Check"), 0u);
  }
  std::unique_ptr<sleep_recorder_c> sleep_;
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return b.size() >= to ? std::vector<uint8_t>(b.begin() + from, b.begin() + to) : std::vector<uint8_t>();
}

TEST_F(bcd_file, DevicesOfTheManagerAndTheLoadersPatchedForMbrAndGpt) {
  struct row {
    const char* what;
    const char16_t *system_disk, *system_partition, *boot_disk, *boot_partition;
    std::vector<uint8_t> system_disk_bytes, system_partition_bytes, boot_disk_bytes, boot_partition_bytes;
    uint32_t style;
  } rows[] = {
      {"MBR", u"1A2B3C4D", u"", u"5E6F7A8B", u"",
       {0x1A, 0x2B, 0x3C, 0x4D}, {0, 0, 0x10, 0, 0, 0, 0, 0}, {0x5E, 0x6F, 0x7A, 0x8B}, {0, 0, 0x50, 6, 0, 0, 0, 0}, 1},
      {"GPT", u"{01234567-89AB-CDEF-0123-456789ABCDEF}", u"{00112233-4455-6677-8899-AABBCCDDEEFF}",
       u"{FEDCBA98-7654-3210-FEDC-BA9876543210}", u"FFEEDDCC-BBAA-9988-7766-554433221100",
       {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       {0x98, 0xBA, 0xDC, 0xFE, 0x54, 0x76, 0x10, 0x32, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
       {0xCC, 0xDD, 0xEE, 0xFF, 0xAA, 0xBB, 0x88, 0x99, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, 0},
  };
  const std::vector<uint8_t> stored = pattern();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    make(store_s());
    ASSERT_TRUE(bcd_file_c::update_boot_information(utf8_to_wstring("C:\\Boot\\BCD"), r.system_disk, 1048576,
                                                    r.system_partition, r.boot_disk, 105906176, r.boot_partition));
    auto check = [&](const std::vector<uint8_t>& got, const std::vector<uint8_t>& disk,
                     const std::vector<uint8_t>& partition) {
      ASSERT_EQ(got.size(), 88u);
      EXPECT_EQ(slice(got, 0, 32), slice(stored, 0, 32));   // left as stored
      EXPECT_EQ(slice(got, 48, 52), slice(stored, 48, 52));
      EXPECT_EQ(slice(got, 32, 32 + partition.size()), partition);
      if (r.style == 1) {
        EXPECT_EQ(slice(got, 40, 48), slice(stored, 40, 48));
      }
      EXPECT_EQ(slice(got, 52, 56), (std::vector<uint8_t>{uint8_t(r.style), 0, 0, 0}));
      std::vector<uint8_t> disk_field(32, 0);
      std::copy(disk.begin(), disk.end(), disk_field.begin());
      EXPECT_EQ(slice(got, 56, 88), disk_field);
    };
    check(element(boot_manager, "11000001"), r.system_disk_bytes, r.system_partition_bytes);
    check(element(loader, "11000001"), r.boot_disk_bytes, r.boot_partition_bytes);
    check(element(loader, "21000001"), r.boot_disk_bytes, r.boot_partition_bytes);
    EXPECT_EQ(element(recovery, "11000001"), stored);
    EXPECT_EQ(element(recovery, "21000001"), stored);
    // The default loader's options, created where they were missing.
    EXPECT_EQ(element(loader, "250000e0"), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(element(loader, "26000090"), (std::vector<uint8_t>{1}));
    EXPECT_TRUE(element(recovery, "250000e0").empty());
    expect_unloaded();
  }
}

TEST_F(bcd_file, ShortDeviceElementsAndStoresMissingParts) {
  const std::u16string path = u"C:\\Boot\\BCD";
  auto update = [&] { return bcd_file_c::update_boot_information(path, u"1A2B3C4D", 1048576, u"", u"5E6F7A8B", 4096, u""); };
  {
    // 72 bytes, the setting absent: rewritten whole.
    make(store_s{true, true, true, 72});
    trace_capture_c trace;
    EXPECT_TRUE(update());
    EXPECT_TRUE(trace.holds("is 72, required size 88, ignore update 0"));
    EXPECT_EQ(element(boot_manager, "11000001").size(), 88u);
  }
  {
    make(store_s{true, true, true, 72});
    std::ofstream(_root + "/haengine.cfg") << "IgnoreUpdateIfBCDElementSizeMismatch = True\n";
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    trace_capture_c trace;
    EXPECT_TRUE(update());
    EXPECT_TRUE(trace.holds("is 72, required size 88, ignore update 1"));
    EXPECT_TRUE(trace.holds("Ignore update the registry "));
    EXPECT_EQ(element(boot_manager, "11000001"), pattern(72));
    EXPECT_EQ(element(loader, "11000001").size(), 88u);
  }
  {
    make(store_s{true, true, false});
    EXPECT_TRUE(update());
    EXPECT_EQ(slice(element(boot_manager, "11000001"), 56, 60), (std::vector<uint8_t>{0x1A, 0x2B, 0x3C, 0x4D}));
  }
  {
    make(store_s{true, false, true});
    trace_capture_c trace;
    EXPECT_TRUE(update());  // both options fail without a default loader
    EXPECT_TRUE(element(loader, "250000e0").empty());
    EXPECT_TRUE(element(loader, "26000090").empty());
  }
  {
    make(store_s{false, true, true});
    trace_capture_c trace;
    EXPECT_FALSE(update());
    EXPECT_TRUE(trace.holds("No object was found for Windows Boot Manager."));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(bcd_file_c::update_boot_information(u"C:\\Boot", u"1A2B3C4D", 0, u"", u"1A2B3C4D", 0, u""));
    EXPECT_TRUE(trace.holds("Can't find BCD file C:\\Boot."));
    EXPECT_FALSE(bcd_file_c::update_boot_information(u"C:\\Boot\\none", u"1A2B3C4D", 0, u"", u"1A2B3C4D", 0, u""));
  }
  expect_unloaded();

  make(store_s());
  bcd_file_c bcd;
  ASSERT_TRUE(bcd.open(path));
  std::vector<std::u16string> all;
  ASSERT_TRUE(bcd.find_boot_objects(all));
  std::string listed;
  for (const auto& o : all) listed += wstring_to_utf8(o) + " ";
  EXPECT_EQ(all.size(), 9u) << listed;
  std::u16string text;
  ASSERT_TRUE(bcd.get_element_string(all[1], u"12000004", text));
  EXPECT_EQ(wstring_to_utf8(text), "Windows Server 2012 R2");
}

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// What the update adds to every store it accepts: the default loader's two options.
ha_test::store_values_t without_options(ha_test::store_values_t v) {
  for (const char* e : {"250000e0", "26000090"})
    for (auto it = v.begin(); it != v.end();)
      it = it->first.find(std::string("\\Elements\\") + e) != std::string::npos ? v.erase(it) : std::next(it);
  return v;
}

// A Windows system's store (written through the registry): the boot manager's
// and the loader's partitions name the restored disk; the resume object, the
// other elements and a RAM disk loader beside them stay as they were.
TEST_F(bcd_file, AWindowsStoresPartitionsNameTheRestoredDisk) {
  const std::vector<uint8_t> old_disk{0x11, 0x11, 0x11, 0x11}, old_guid(16, 0x77);
  const std::vector<uint8_t> disk_guid{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::vector<uint8_t> system_guid{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const std::vector<uint8_t> boot_guid{0xCC, 0xDD, 0xEE, 0xFF, 0xAA, 0xBB, 0x88, 0x99,
                                       0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  struct row {
    const char* what;
    bool gpt;
    const char16_t *disk, *system_partition, *boot_partition;
    std::vector<uint8_t> disk_bytes, system_bytes, boot_bytes;
  } rows[] = {
      {"MBR", false, u"1A2B3C4D", u"", u"", {0x1A, 0x2B, 0x3C, 0x4D}, le64(1048576), le64(105906176)},
      {"GPT", true, u"{01234567-89AB-CDEF-0123-456789ABCDEF}", u"{00112233-4455-6677-8899-AABBCCDDEEFF}",
       u"FFEEDDCC-BBAA-9988-7766-554433221100", disk_guid, system_guid, boot_guid},
  };
  const char* const pe = "{55555555-2222-3333-4444-555555555555}";
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<uint8_t> old_system = partition_element(r.gpt, r.gpt ? old_guid : old_disk,
                                                              r.gpt ? old_guid : le64(1048576));
    const std::vector<uint8_t> old_boot = partition_element(r.gpt, r.gpt ? old_guid : old_disk,
                                                            r.gpt ? std::vector<uint8_t>(16, 0x66) : le64(105906176));
    std::vector<ha_test::bcd_object_s> objects = ha_test::windows_store(old_system, old_boot);
    const std::vector<uint8_t> ramdisk = ha_test::medium_device(true, "\\Sources\\boot.wim");
    objects.push_back({pe,
                       0x10200003,
                       {{"11000001", plat::REG_BINARY, ramdisk},
                        {"12000004", plat::REG_SZ, ha_test::utf16z("Windows PE")},
                        {"21000001", plat::REG_BINARY, ramdisk}}});
    ASSERT_TRUE(ha_test::write_store(store(), objects));
    const ha_test::store_values_t before = ha_test::store_values(store());
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(bcd_file_c::update_boot_information(u"C:\\Boot\\BCD", r.disk, 1048576, r.system_partition, r.disk,
                                                    105906176, r.boot_partition));
    ha_test::store_values_t after = ha_test::store_values(store());
    const std::vector<uint8_t> system = partition_element(r.gpt, r.disk_bytes, r.system_bytes);
    const std::vector<uint8_t> boot = partition_element(r.gpt, r.disk_bytes, r.boot_bytes);
    EXPECT_EQ(store_value(after, boot_manager, "11000001"), system);
    EXPECT_EQ(store_value(after, loader, "11000001"), boot);
    EXPECT_EQ(store_value(after, loader, "21000001"), boot);
    // hivexget reads the same bytes from the file.
    EXPECT_EQ(ha_test::bcd_element(store(), loader, "21000001"), boot);
    EXPECT_EQ(store_value(after, loader, "250000e0"), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(store_value(after, loader, "26000090"), (std::vector<uint8_t>{1}));
    // Nothing else changed: the resume object, the RAM disk loader, every other value.
    for (const auto& [object, element] : {std::pair{boot_manager, "11000001"}, std::pair{loader, "11000001"},
                                          std::pair{loader, "21000001"}}) {
      const std::string key = std::string("\\Objects\\") + object + "\\Elements\\" + element + ":Element";
      after[key] = before.at(key);
    }
    EXPECT_TRUE(without_options(after) == before);
    EXPECT_EQ(store_value(after, pe, "11000001"), ramdisk);
    EXPECT_EQ(store_value(after, ha_test::resume, "11000001"), old_boot);
    expect_unloaded();
  }
}

// A recovery medium's store names the boot device and a RAM disk, no
// partition: every device stays as it is.
TEST_F(bcd_file, AStoreOfRamDisksKeepsItsDevices) {
  ASSERT_TRUE(ha_test::write_store(store(), ha_test::medium_store()));
  const ha_test::store_values_t before = ha_test::store_values(store());
  trace_capture_c trace;
  ASSERT_TRUE(bcd_file_c::update_boot_information(u"C:\\Boot\\BCD", u"1A2B3C4D", 1048576, u"", u"1A2B3C4D", 1048576,
                                                  u""));
  EXPECT_TRUE(without_options(ha_test::store_values(store())) == before);
  EXPECT_TRUE(trace.holds("names no partition (device type 0), left as it is.")) << trace.text();
  EXPECT_FALSE(trace.holds("required size"));
  expect_unloaded();
}

// An element that is no device element (too short for a device's header,
// larger than any device, or not binary), in the boot manager or a loader:
// the store is refused whole and nothing of it is written.
TEST_F(bcd_file, AnElementThatIsNoDeviceElementRefusesTheStoreWhole) {
  struct row {
    const char* what;
    const char* object;
    const char* element;
    uint32_t type;
    std::vector<uint8_t> data;
    const char* traced;
  } rows[] = {
      {"a short manager device", boot_manager, "11000001", plat::REG_BINARY, pattern(16), "(16 bytes, no device header)"},
      {"an empty loader device", loader, "11000001", plat::REG_BINARY, {}, "(0 bytes, no device header)"},
      {"an oversized loader device", loader, "21000001", plat::REG_BINARY, std::vector<uint8_t>(5000, 6),
       "(5000 bytes, more than 4096)"},
      {"a text as the loader's OS device", loader, "21000001", plat::REG_SZ, pattern(88), "(a value of type 1)"},
      {"a number as the manager's device", boot_manager, "11000001", plat::REG_DWORD, {6, 0, 0, 0},
       "(a value of type 4)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<ha_test::bcd_object_s> objects = ha_test::windows_store(pattern(), pattern());
    for (ha_test::bcd_object_s& o : objects)
      for (ha_test::bcd_value_s& e : o.elements)
        if (o.id == r.object && e.element == r.element) e = {e.element, r.type, r.data};
    ASSERT_TRUE(ha_test::write_store(store(), objects));
    const ha_test::store_values_t before = ha_test::store_values(store());
    trace_capture_c trace;
    EXPECT_FALSE(bcd_file_c::update_boot_information(u"C:\\Boot\\BCD", u"1A2B3C4D", 1048576, u"", u"1A2B3C4D",
                                                     1048576, u""));
    EXPECT_TRUE(trace.holds(std::string("holds no device element ") + r.traced)) << trace.text();
    EXPECT_TRUE(trace.holds(r.object == boot_manager ? "Failed to update Windows Boot Manager object."
                                                     : "Failed to update Windows Boot Loader object "));
    EXPECT_TRUE(ha_test::store_values(store()) == before);
    expect_unloaded();
  }
}

// The default loader's option key refuses the user: ownership is taken and
// the "Elements" key's security copied onto it.
TEST_F(bcd_file, OptionKeyThatRefusesAccessIsTakenOver) {
  for (bool can_take : {false, true}) {
    SCOPED_TRACE(can_take);
    make(store_s());  // the lock the last round left is in the file
    if (!can_take)
      token(std::string("user ") + user_sid + "\ngroup S-1-5-32-544 7\n");
    else
      token(std::string("user ") + user_sid + "\ngroup S-1-5-32-544 7\nprivilege SeTakeOwnershipPrivilege 0\n");
    bcd_file_c bcd;
    ASSERT_TRUE(bcd.open(u"C:\\Boot\\BCD"));
    const std::u16string elements = bcd.hive_key() + u"\\Objects\\" + utf8_to_wstring(loader) + u"\\Elements";
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, (elements + u"\\250000e0").c_str(), plat::KEY_ALL_ACCESS,
                                   &k, nullptr),
              0u);
    plat::sd_parts_s locked;
    const std::string other = plat::well_known_sid(plat::SID_LOCAL_SERVICE);
    locked.owner.assign(other.begin(), other.end());
    locked.dacl_present = true;
    locked.dacl = plat::allowed_acl({});
    const std::vector<uint8_t> sd = plat::make_self_relative_sd(locked);
    ASSERT_EQ(plat::reg_set_key_security(k, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION,
                                         sd.data(), uint32_t(sd.size())),
              0u);
    plat::reg_close_key(k);
    ASSERT_EQ(bcd_file_test_access::recovery_mode(bcd), can_take);
    if (!can_take) continue;
    auto security = [](const std::u16string& path) {
      plat::hkey_t h = nullptr;
      EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_READ, &h), 0u);
      std::vector<uint8_t> b(4096);
      uint32_t size = uint32_t(b.size());
      EXPECT_EQ(plat::reg_get_key_security(h, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION,
                                           b.data(), &size),
                0u);
      b.resize(size);
      plat::reg_close_key(h);
      return b;
    };
    EXPECT_EQ(security(elements + u"\\250000e0"), security(elements));
    bcd.close();
    EXPECT_EQ(element(loader, "250000e0"), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  }
  expect_unloaded();
}

// A child updating a large store again and again is killed: the file is the
// old store or an updated one, and hivexsh opens it.
TEST_F(bcd_file, KilledWhileUpdatingALargeStoreLeavesAWholeStore) {
  make(store_s{true, true, true, 88, 120});
  const std::vector<uint8_t> before = element(boot_manager, "11000001");
  for (int round = 0; round < 2; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (uint32_t n = 0;; ++n) {
        char disk[16];
        std::snprintf(disk, sizeof disk, "%08X", n);
        if (::write(ready[1], "x", 1) != 1) ::_exit(3);
        if (!bcd_file_c::update_boot_information(u"C:\\Boot\\BCD", utf8_to_wstring(disk), n, u"", u"5E6F7A8B", 0, u""))
          ::_exit(2);
      }
    }
    ::close(ready[1]);
    char c = 0;
    for (int i = 0; i < 1 + round; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ::close(ready[0]);
    const std::vector<uint8_t> now = element(boot_manager, "11000001");
    ASSERT_EQ(now.size(), 88u);
    EXPECT_TRUE(now == before || (now[52] == 1 && slice(now, 0, 32) == slice(before, 0, 32)));
    EXPECT_EQ(element("{33333333-2222-3333-4444-000000000119}", "21000001").size(), 88u);
    ASSERT_TRUE(ha_test::hivexsh(store(), "cd \\Objects\nls\n"));
  }
}

}  // namespace
