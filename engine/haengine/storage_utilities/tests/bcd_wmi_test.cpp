// BCD stores written by the tests as real hive files (the registry's hive
// writer over libhivex), read through the CIM repository's BCD provider.
#include "sleep_recorder.h"
#include "storage_utilities/bcd_wmi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/wintoken.h"
#include "process_token_fixture.h"
#include "storage_utilities/bcd_file.h"
#include "platform/byte_order.h"
#include "platform/registry.h"
#include "reg_value_fixture.h"
#include "regf_fixture.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

// Named: the unity batch holds other tests with helpers of these names.
namespace bcd_wmi_tests {
namespace {

namespace bcd = win32::bcd;
typedef std::vector<uint8_t> bytes_t;

// The first two ids equal bcd::well_known_object(0) and (2), so tests can reach those objects
// through either form. The options id never names an object in a store: it is only written into
// the leading bytes of the memory tester's device element.
const char* const manager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
const char* const memtest = "{b2721d73-1db4-4c62-bf78-c548a880142d}";
const char* const loader = "{11111111-2222-3333-4444-555555555555}";
const char* const recovery = "{22222222-2222-3333-4444-555555555555}";
const char* const options = "{33333333-2222-3333-4444-555555555555}";

// A registry value kept as its type and raw bytes, with no tie to the element number it is stored
// under. That lets a test pair any number with any bytes, as
// ElementValuesThatDoNotFitTheirFormatGiveEmptyText does.
struct value_s {
  uint32_t reg_type;
  bytes_t data;
};

// Writes UTF-16LE with a two-byte terminator, which counts towards the length: "C:" becomes 43 00
// 3A 00 00 00, six bytes.
value_s sz(const std::string& text) {
  value_s v{plat::REG_SZ, {}};
  for (char16_t c : utf8_to_wstring(text)) v.data.insert(v.data.end(), {uint8_t(c), uint8_t(c >> 8)});
  v.data.insert(v.data.end(), {0, 0});
  return v;
}
// Each string keeps the terminator sz() gave it and one more ends the list. An empty list is
// therefore two zero bytes rather than no data; the loader's 0x14000006 element relies on this to
// read as "[]".
value_s multi_sz(const std::vector<std::string>& items) {
  value_s v{plat::REG_MULTI_SZ, {}};
  for (const auto& i : items) {
    const value_s one = sz(i);
    v.data.insert(v.data.end(), one.data.begin(), one.data.end());
  }
  v.data.insert(v.data.end(), {0, 0});
  return v;
}
value_s binary(const bytes_t& b) { return {plat::REG_BINARY, b}; }
// Integer elements are REG_BINARY, eight little-endian bytes per number and no count: {4096, 8192}
// takes 16 bytes, so the reader has to derive the number of entries from the length.
value_s integers(const std::vector<uint64_t>& list) {
  value_s v{plat::REG_BINARY, bytes_t(list.size() * 8)};
  for (size_t i = 0; i < list.size(); ++i) le_n::put64(v.data.data() + 8 * i, list[i]);
  return v;
}

// The GUID's bytes as Windows stores them (first three groups little-endian).
void put_guid(uint8_t* at, const std::string& text) {
  // order[i] is the place in memory of the i-th byte of the text. "{00112233-4455-6677-8899-...}"
  // is stored as 33 22 11 00 55 44 77 66 88 99 and so on; the last eight bytes keep their order.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string hex;
  // Drops braces and hyphens so that the digits can be taken in pairs. The text must hold 32 hex
  // digits, since with fewer the substr or stoul below throws. The cast is needed because isxdigit
  // is undefined for negative char values.
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  for (int i = 0; i < 16; ++i) at[order[i]] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

// A device element: options GUID, boot-library type and the descriptor's length.
bytes_t device(uint32_t type, size_t size, const char* options_id = nullptr) {
  // Zero-filled, so whatever a caller does not set reads as zero; gpt_partition() depends on that
  // for its style field. The size must be at least 28, as the writes below reach that far.
  bytes_t b(size, 0);
  le_n::put32(b.data() + 16, type);
  // The length counts from byte 16, leaving out the options GUID: an element of 88 bytes stores
  // 72. The "descriptor past the end" row overwrites this field.
  le_n::put32(b.data() + 24, uint32_t(size - 16));
  if (options_id) put_guid(b.data(), options_id);
  return b;
}
// Lays out a qualified partition found by disk signature and byte offset: the offset at 32, the
// style at 52 and the signature at 56. For 0x1A2B3C4D the bytes are 1A 2B 3C 4D, which the
// provider shows as "1A2B3C4D".
bytes_t mbr_partition(uint32_t signature_bytes, uint64_t offset) {
  bytes_t b = device(6, 88);
  le_n::put64(b.data() + 32, offset);
  // The stored style is the reverse of the one reported: 1 here reads back as partition_style 0
  // for MBR, while the 0 left by gpt_partition() reads back as 1.
  le_n::put32(b.data() + 52, 1);
  be_n::put32(b.data() + 56, signature_bytes);  // the disk's bytes in the order they are written
  return b;
}
// Takes the disk first, although the partition GUID comes first in memory: it sits at 32, where an
// MBR element has its offset, and the disk GUID at 56, where that has its signature. The style at
// 52 stays zero.
bytes_t gpt_partition(const char* disk, const char* partition) {
  bytes_t b = device(6, 88);
  put_guid(b.data() + 32, partition);
  put_guid(b.data() + 56, disk);
  return b;
}
// The path follows the 32-byte header with its terminator included, so the element's size depends
// on the text. "\Device\HarddiskVolume2" has 23 characters, which gives 48 bytes of text, an
// element of 80 and a descriptor length of 64.
bytes_t path_partition(const std::string& path) {
  const value_s text = sz(path);
  bytes_t b = device(2, 32 + text.data.size());
  std::copy(text.data.begin(), text.data.end(), b.begin() + 32);
  return b;
}
// Type 0 covers several kinds of device, told apart by the number at byte 32. The device test
// expects 5 to read as a file, 3 as a ramdisk and 1 as unknown.
bytes_t block(uint32_t kind) {
  bytes_t b = device(0, 40);
  le_n::put32(b.data() + 32, kind);
  return b;
}

// The map holds one element per type and iterates in ascending order of type. Tests that compare
// elements by index list their expected rows in that same order.
struct object_s {
  std::string id;
  uint32_t type;
  std::map<uint32_t, value_s> elements;
};

// Creates an empty hive, mounts it under HKEY_LOCAL_MACHINE, fills it through ordinary registry
// writes and unmounts it. The mount name is fixed, so two calls must not overlap. It returns true
// only if every write and the unmount succeeded.
bool write_store(const std::string& file, const std::vector<object_s>& objects) {
  if (!ha_test::write_empty_regf(file, "BCD")) return false;
  const std::u16string wide = utf8_to_wstring(file);
  if (plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture", wide.c_str()) != 0) return false;
  auto set = [](const std::string& path, const char16_t* name, const value_s& v) {
    return ha_test::reg_put(utf8_to_wstring("BcdFixture\\" + path).c_str(), name, v.reg_type, v.data.data(),
                            uint32_t(v.data.size()));
  };
  bool ok = set("Description", u"KeyName", sz("BCD00000001"));
  for (const auto& o : objects) {
    bytes_t type(4);
    le_n::put32(type.data(), o.type);
    // Once a write has failed, ok short-circuits the remaining ones, but the loops still run to
    // their end so that control reaches the unload.
    ok = ok && set("Objects\\" + o.id + "\\Description", u"Type", {plat::REG_DWORD, type});
    for (const auto& [t, v] : o.elements) {
      char name[16];
      // The element's key name is its type as eight lowercase hex digits: 0x11000001 goes under
      // Elements\11000001. The zero padding keeps the width fixed, and eight digits plus the
      // terminator fit the buffer.
      std::snprintf(name, sizeof name, "%08x", t);
      ok = ok && set("Objects\\" + o.id + "\\Elements\\" + name, u"Element", v);
    }
  }
  // The unload stands on the left of && so that it runs even when a write failed. With ok first, a
  // failure would leave the fixture hive mounted and get in the way of the next call.
  return plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture") == 0 && ok;
}

// The store most tests read: the boot manager, two loaders, the memory tester.
std::vector<object_s> sample_store() {
  // Tests count on these contents: nine elements in the manager, exactly two objects of type
  // 0x10200003 with the loader ahead of the recovery entry, and one of type 0x10200005. Adding or
  // removing an entry means updating the row tables and the counts in the thread and removal
  // tests.
  return {
      {manager, 0x10100002,
       {{0x11000001, binary(mbr_partition(0x1A2B3C4D, 1048576))},
        {0x12000004, sz("Windows Boot Manager")},
        {0x23000003, sz(loader)},
        {0x24000001, multi_sz({loader, recovery})},
        {0x25000004, integers({30})},
        {0x26000010, binary({1})},
        {0x26000022, binary({0})},
        {0x27000030, integers({4096, 8192})},
        {0x45000001, binary({1, 2})}}},
      {loader, 0x10200003,
       {{0x11000001, binary(gpt_partition("{01234567-89AB-CDEF-0123-456789ABCDEF}",
                                          "{00112233-4455-6677-8899-AABBCCDDEEFF}"))},
        {0x21000001, binary(path_partition("\\Device\\HarddiskVolume2"))},
        {0x22000002, sz("\\Windows")},
        {0x14000006, multi_sz({})}}},
      {recovery, 0x10200003, {{0x12000004, sz("Windows Recovery Environment")}}},
      {memtest, 0x10200005, {{0x11000001, binary(device(5, 32, options))}}},
  };
}

// Gives each test a freshly written sample store, so a test may edit or delete it without
// affecting another. The file written at host("Boot/BCD") is the one the provider opens as
// C:\Boot\BCD. If writing it fails, the fatal assertion in SetUp keeps the test body from running.
class bcd_wmi : public process_token_fixture {
 protected:
  void SetUp() override {
    process_token_fixture::SetUp();
    plat::make_dirs(host("Boot"));
    ASSERT_TRUE(write_store(host("Boot/BCD"), sample_store()));
  }
  static std::string u8(const std::u16string& s) { return wstring_to_utf8(s); }
  // Reads each object's Id through its handle. One without an Id becomes "?" instead of being
  // skipped, so the list keeps its length and the comparison shows which entry is wrong.
  static std::vector<std::string> ids(const std::vector<bcd::object>& objects) {
    std::vector<std::string> r;
    for (const auto& o : objects) {
      win32::wmi::VARIANT v;
      r.push_back(o.handle.get(u"Id", v) ? u8(v.bstrVal) : "?");
    }
    return r;
  }
  const std::u16string path = u"C:\\Boot\\BCD";
};

TEST_F(bcd_wmi, ObjectsOfATypeAndByIdFromAStoreFile) {
  const bcd::store s = bcd::open_store(path);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(u8(bcd::store_file_path(s)), "C:\\Boot\\BCD");
  EXPECT_EQ(ids(bcd::enumerate_objects(s, 0x10200003)), (std::vector<std::string>{loader, recovery}));
  EXPECT_EQ(ids(bcd::enumerate_objects(s, 0x10100002)), (std::vector<std::string>{manager}));
  EXPECT_TRUE(bcd::enumerate_objects(s, 0x10400008).empty());

  const bcd::object m = bcd::open_object(s, bcd::well_known_object(0));
  ASSERT_FALSE(m.failed);
  EXPECT_EQ(u8(bcd::store_file_path(m.store)), "C:\\Boot\\BCD");
  win32::wmi::VARIANT type;
  ASSERT_TRUE(m.handle.get(u"Type", type));
  // Type is stored as a four-byte REG_DWORD, but the provider returns it in the variant's 64-bit
  // member.
  EXPECT_EQ(type.llVal, 0x10100002);
  // GUIDs compare without case; an id the store lacks, or no GUID at all, opens nothing.
  EXPECT_FALSE(bcd::open_object(s, u"{11111111-2222-3333-4444-555555555555}").failed);
  EXPECT_FALSE(bcd::open_object(s, u"{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}").failed);
  for (const char16_t* absent : {u"{44444444-2222-3333-4444-555555555555}", u"{bootmgr}", u""}) {
    // A failed object may still be passed on: enumerating its elements gives an empty list, so
    // callers can chain the two calls without checking in between.
    const bcd::object o = bcd::open_object(s, absent);
    EXPECT_TRUE(o.failed) << u8(absent);
    EXPECT_TRUE(bcd::enumerate_elements(o).empty());
  }
}

TEST_F(bcd_wmi, ElementsNamedByTypeWithTheirValuesByFormat) {
  const bcd::store s = bcd::open_store(path);
  // Name and value text are worked out separately. 0x27000030 has no known name, yet its bytes are
  // still shown as a list of integers; 0x45000001 has neither a name nor a text form.
  struct row {
    uint32_t type;
    const char* name;
    const char* text;
  } manager_rows[] = {
      {0x11000001, "ApplicationDevice", "1A2B3C4D"},
      {0x12000004, "Description", "Windows Boot Manager"},
      {0x23000003, "AssociatedResumeObject", loader},
      {0x24000001, "DisplayOrder", "[{11111111-2222-3333-4444-555555555555}, {22222222-2222-3333-4444-555555555555}]"},
      {0x25000004, "Timeout", "30"},
      {0x26000010, "DetectKernelAndHal", "true"},
      {0x26000022, "WinPEMode", "false"},
      {0x27000030, "<unknown type>", "[4096, 8192]"},
      {0x45000001, "<unknown type>", ""},
  },
    loader_rows[] = {
        {0x11000001, "ApplicationDevice", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {0x14000006, "InheritedObjects", "[]"},
        {0x21000001, "OSDevice", "\\Device\\HarddiskVolume2"},
        {0x22000002, "SystemRoot", "\\Windows"},
    };
  auto check = [&](const char16_t* id, const row* begin, const row* end) {
    const std::vector<bcd::element> got = bcd::enumerate_elements(bcd::open_object(s, id));
    // Has to be fatal, because the loop indexes the expected rows by the position of each element
    // found. It leaves only this lambda, so the second call to check still runs after the first
    // has failed.
    ASSERT_EQ(got.size(), size_t(end - begin));
    for (size_t i = 0; i < got.size(); ++i) {
      const row& r = begin[i];
      SCOPED_TRACE(r.name);
      EXPECT_EQ(got[i].type, r.type);
      EXPECT_EQ(u8(got[i].object_id), wstring_to_utf8(id));
      EXPECT_EQ(u8(got[i].store_file_path), "C:\\Boot\\BCD");
      EXPECT_EQ(u8(bcd::element_name(got[i].type)), r.name);
      EXPECT_EQ(u8(bcd::element_value_text(got[i])), r.text);
    }
  };
  check(bcd::well_known_object(0), std::begin(manager_rows), std::end(manager_rows));
  check(u"{11111111-2222-3333-4444-555555555555}", std::begin(loader_rows), std::end(loader_rows));
}

TEST_F(bcd_wmi, TheElementNameAndWellKnownObjectTables) {
  const std::pair<uint32_t, const char*> names[] = {
      {0x11000001, "ApplicationDevice"}, {0x15000015, "1394DebuggerChannel"}, {0x16000046, "GraphicsModeDisabled"},
      {0x25000080, "SafeBoot"},          {0x26000091, "VerboseObjectLoadMode"}, {0x35000005, "RamdiskImageLength"},
      {0x00000000, "<unknown type>"},    {0x11000002, "<unknown type>"},      {0xFFFFFFFF, "<unknown type>"},
  };
  // The whole number has to match an entry: 0x11000001 is known, while its neighbour 0x11000002
  // gives "<unknown type>".
  for (const auto& [type, name] : names) EXPECT_EQ(u8(bcd::element_name(type)), name) << std::hex << type;
  const char* const known[] = {
      "{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "{a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba}",
      "{b2721d73-1db4-4c62-bf78-c548a880142d}", "{147aa509-0358-4473-b83b-d950dda00615}",
      "{466f5a88-0af2-4f76-9038-095b170dc21c}", "{fa926493-6f1c-4193-a414-58f0b2456d1e}",
  };
  for (size_t i = 0; i < std::size(known); ++i) EXPECT_EQ(u8(bcd::well_known_object(i)), known[i]);
  // An index one past the last known object gives empty text rather than reading beyond the table.
  EXPECT_EQ(u8(bcd::well_known_object(std::size(known))), "");
}

// One object per device element, each read back through the provider.
TEST_F(bcd_wmi, EachDeviceKindDecodedFromItsBytes) {
  bytes_t short_length = device(6, 88);
  // The element has 88 bytes, but the descriptor now claims to run from byte 16 to 216, so the
  // decoder has to compare the stored length with the real one.
  le_n::put32(short_length.data() + 24, 200);  // a descriptor longer than the element
  bytes_t odd_style = mbr_partition(0x01020304, 4096);
  // Style 7 is neither of the two the helpers write, and everything else in the element stays
  // valid, so the style alone causes the refusal.
  le_n::put32(odd_style.data() + 52, 7);
  // The malformed rows sit close to the limits: 31 bytes is one short of the 32-byte header that
  // suffices for a boot device, 80 is less than the 88 of a full partition element, and the path
  // device of 36 bytes has only zeros where its text would begin.
  struct row {
    const char* what;
    bytes_t element;
    uint32_t kind;
    const char* text;
  } rows[] = {
      {"boot", device(5, 32), bcd::boot_device, "{boot device}"},
      {"partition by path", path_partition("\\Device\\HarddiskVolume1"), bcd::partition_device,
       "\\Device\\HarddiskVolume1"},
      {"file", block(5), bcd::file_device, "{file device}"},
      {"ramdisk", block(3), bcd::ramdisk_device, "{ramdisk device}"},
      {"other block kind", block(1), bcd::unknown_device, "{unknown device}"},
      {"MBR partition", mbr_partition(0xA0B0C0D0, 105906176), bcd::qualified_partition, "A0B0C0D0"},
      {"GPT partition",
       gpt_partition("{FEDCBA98-7654-3210-FEDC-BA9876543210}", "{00112233-4455-6677-8899-AABBCCDDEEFF}"),
       bcd::qualified_partition, "{FEDCBA98-7654-3210-FEDC-BA9876543210}"},
      {"locate", device(8, 40), bcd::locate_device, "{locate device}"},
      {"locate_ex", device(9, 40), bcd::locate_ex_device, "{locate_ex device}"},
      {"unknown type", device(7, 40), bcd::unknown_device, "{unknown device}"},
      {"shorter than its header", bytes_t(31, 0x55), bcd::unknown_device, "{unknown device}"},
      {"empty", bytes_t(), bcd::unknown_device, "{unknown device}"},
      {"descriptor past the end", short_length, bcd::unknown_device, "{unknown device}"},
      {"partition too short", device(6, 80), bcd::unknown_device, "{unknown device}"},
      {"partition of another style", odd_style, bcd::unknown_device, "{unknown device}"},
      {"path without text", device(2, 36), bcd::unknown_device, "{unknown device}"},
  };
  std::vector<object_s> objects;
  for (size_t i = 0; i < std::size(rows); ++i) {
    char id[64];
    // The row number forms the first group of the id, so row 10 becomes {0000000a-0000-...}. This
    // keeps ids unique and lets objects[i] be looked up for rows[i] below.
    std::snprintf(id, sizeof id, "{%08zx-0000-0000-0000-000000000000}", i);
    objects.push_back({id, 0x10200003, {{0x11000001, binary(rows[i].element)}}});
  }
  ASSERT_TRUE(write_store(host("Boot/Devices"), objects));
  const bcd::store s = bcd::open_store(u"C:\\Boot\\Devices");
  ASSERT_FALSE(s.failed);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.what);
    const auto elements = bcd::enumerate_elements(bcd::open_object(s, utf8_to_wstring(objects[i].id)));
    ASSERT_EQ(elements.size(), 1u);
    const bcd::bcd_handle d = bcd::element_device(elements[0]);
    EXPECT_EQ(bcd::read_device_data(d).device_type, r.kind);
    EXPECT_EQ(u8(bcd::device_text(d)), r.text);
    EXPECT_EQ(u8(bcd::element_value_text(elements[0])), r.text);
    // An unknown device hands back the element's bytes as stored.
    const bcd::raw_device_data raw = bcd::read_raw_device_data(d);
    // The raw reader is the counterpart of the typed ones: it succeeds only where the kind came
    // out as unknown, malformed elements included, and fails for each device that could be
    // decoded.
    EXPECT_EQ(raw.failed, r.kind != bcd::unknown_device);
    if (!raw.failed) {
      EXPECT_EQ(raw.data, r.element);
    }
  }
}

TEST_F(bcd_wmi, PartitionAndOptionReaders) {
  const bcd::store s = bcd::open_store(path);
  // Finds a device by object and element type. If there is no such element it returns an empty
  // handle, which read_device_data reports as failed, as checked further down.
  auto device_of = [&](const char16_t* id, uint32_t type) {
    for (const auto& e : bcd::enumerate_elements(bcd::open_object(s, id)))
      if (e.type == type) return bcd::element_device(e);
    return bcd::bcd_handle();
  };
  const bcd::qualified_partition_data mbr =
      bcd::read_qualified_partition_data(device_of(bcd::well_known_object(0), 0x11000001));
  ASSERT_FALSE(mbr.failed);
  EXPECT_EQ(mbr.device_type, bcd::qualified_partition);
  EXPECT_EQ(u8(mbr.disk_signature), "1A2B3C4D");
  // For MBR the identifier is the partition's byte offset in decimal; for GPT, below, it is the
  // partition's GUID.
  EXPECT_EQ(u8(mbr.partition_identifier), "1048576");
  EXPECT_EQ(mbr.partition_style, 0u);  // Windows' MBR
  EXPECT_EQ(u8(mbr.additional_options), "");

  const char16_t* loader_id = u"{11111111-2222-3333-4444-555555555555}";
  const bcd::qualified_partition_data gpt = bcd::read_qualified_partition_data(device_of(loader_id, 0x11000001));
  ASSERT_FALSE(gpt.failed);
  EXPECT_EQ(u8(gpt.disk_signature), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(u8(gpt.partition_identifier), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(gpt.partition_style, 1u);

  const bcd::partition_data by_path = bcd::read_partition_data(device_of(loader_id, 0x21000001));
  ASSERT_FALSE(by_path.failed);
  EXPECT_EQ(u8(by_path.path), "\\Device\\HarddiskVolume2");
  // The readers of one kind find nothing in a device of another.
  EXPECT_TRUE(bcd::read_partition_data(device_of(loader_id, 0x11000001)).failed);
  EXPECT_TRUE(bcd::read_qualified_partition_data(device_of(loader_id, 0x21000001)).failed);
  EXPECT_TRUE(bcd::read_device_data(bcd::bcd_handle()).failed);

  // The memory tester's element is a bare 32-byte header with an options GUID in its first 16
  // bytes, so this covers additional options on a device that has no further data.
  const bcd::device_data boot = bcd::read_device_data(device_of(bcd::well_known_object(2), 0x11000001));
  EXPECT_EQ(boot.device_type, bcd::boot_device);
  EXPECT_EQ(u8(boot.additional_options), options);
}

// Values that do not fit their element's format read as empty text.
TEST_F(bcd_wmi, ElementValuesThatDoNotFitTheirFormatGiveEmptyText) {
  // Each row breaks one expectation: the registry type, the length or the content. Integers need
  // exactly eight bytes, so both four and sixteen fail, and a list of nine bytes is not a multiple
  // of eight. One bad entry spoils a whole object list: {loader, "ntldr"} gives empty text, not
  // the loader alone.
  struct row {
    const char* what;
    uint32_t type;
    value_s value;
  } rows[] = {
      {"device as text", 0x11000001, sz("C:")},
      {"string as bytes", 0x12000004, binary({'a', 0})},
      {"object not a GUID", 0x23000003, sz("{bootmgr}")},
      {"object list with a name", 0x24000001, multi_sz({loader, "ntldr"})},
      {"object list as text", 0x24000001, sz(loader)},
      {"integer of 4 bytes", 0x25000004, binary({30, 0, 0, 0})},
      {"two integers", 0x25000004, integers({1, 2})},
      {"boolean without bytes", 0x26000010, binary({})},
      {"boolean as text", 0x26000010, sz("true")},
      {"integer list cut short", 0x27000030, binary({1, 0, 0, 0, 0, 0, 0, 0, 2})},
  };
  std::vector<object_s> objects;
  for (size_t i = 0; i < std::size(rows); ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "{%08zx-0000-0000-0000-000000000000}", i);
    objects.push_back({id, 0x10200003, {{rows[i].type, rows[i].value}}});
  }
  ASSERT_TRUE(write_store(host("Boot/Odd"), objects));
  const bcd::store s = bcd::open_store(u"C:\\Boot\\Odd");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    const auto elements = bcd::enumerate_elements(bcd::open_object(s, utf8_to_wstring(objects[i].id)));
    ASSERT_EQ(elements.size(), 1u);
    // The element itself is still listed with its type; only its text is empty.
    EXPECT_EQ(elements[0].type, rows[i].type);
    EXPECT_EQ(u8(bcd::element_value_text(elements[0])), "");
  }
}

TEST_F(bcd_wmi, TheSystemStoreWithItsDiskAndPartition) {
  plat::make_dirs(_root + "/firmware");
  ASSERT_TRUE(write_store(_root + "/firmware/BCD", sample_store()));
  // An empty path selects the system store, here the BCD file under firmware. Its store_file_path
  // is empty too, just as for a store that failed to open, so only the failed flag tells the two
  // apart.
  const bcd::store s = bcd::open_store(u"");
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(u8(bcd::store_file_path(s)), "");
  EXPECT_EQ(ids(bcd::enumerate_objects(s, 0x10200005)), (std::vector<std::string>{memtest}));
  {
    trace_capture_c trace;
    EXPECT_EQ(u8(bcd::get_system_disk(s)), "");  // not stated
    EXPECT_TRUE(trace.holds("Method GetSystemDisk failed"));
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next query. The store was opened before the file existed, so the disk and
  // partition must be looked up at each call, not at opening.
  std::ofstream(_root + "/firmware/bcd_system.cfg")
      << "disk = \\Device\\Harddisk0\npartition = \\Device\\HarddiskVolume1\n";
  EXPECT_EQ(u8(bcd::get_system_disk(s)), "\\Device\\Harddisk0");
  EXPECT_EQ(u8(bcd::get_system_partition(s)), "\\Device\\HarddiskVolume1");
  // Only the system store has them.
  EXPECT_EQ(u8(bcd::get_system_disk(bcd::open_store(path))), "");
}

// A store made by another writer (libhivex's own tools) reads the same.
TEST_F(bcd_wmi, AStoreMadeByTheHivexTools) {

  // Builds the same kind of store as registry-editor text. The key prefix has to match the one
  // handed to hivex_merge below.
  const std::string base = std::string("[HKEY_LOCAL_MACHINE\\BCD\\Objects\\") + manager;
  std::string reg = "[HKEY_LOCAL_MACHINE\\BCD\\Objects]\n\n" + base + "]\n\n" + base +
                    "\\Description]\n\"Type\"=dword:10100002\n\n" + base + "\\Elements]\n\n";
  // In this text form "hex:" stands for REG_BINARY, "hex(7):" for REG_MULTI_SZ and a quoted string
  // for REG_SZ. The bytes come from the same helpers as the sample store, so any difference in the
  // result comes from the writer.
  const std::pair<const char*, std::string> elements[] = {
      {"11000001", "hex:" + ha_test::reg_hex(mbr_partition(0x1A2B3C4D, 1048576))},
      {"12000004", "\"Windows Boot Manager\""},
      {"24000001", "hex(7):" + ha_test::reg_hex(multi_sz({loader, recovery}).data)},
      {"25000004", "hex:" + ha_test::reg_hex(integers({30}).data)},
  };
  for (const auto& [name, value] : elements)
    reg += base + "\\Elements\\" + name + "]\n\"Element\"=" + value + "\n\n";
  ASSERT_TRUE(ha_test::write_empty_regf(host("Boot/Tools"), "BCD"));
  ASSERT_TRUE(ha_test::hivex_merge(host("Boot/Tools"), "HKEY_LOCAL_MACHINE\\BCD", reg));
  std::vector<std::string> texts;
  const bcd::store s = bcd::open_store(u"C:\\Boot\\Tools");
  for (const auto& e : bcd::enumerate_elements(bcd::open_object(s, bcd::well_known_object(0))))
    texts.push_back(u8(bcd::element_value_text(e)));
  EXPECT_EQ(texts, (std::vector<std::string>{"1A2B3C4D", "Windows Boot Manager",
                                             std::string("[") + loader + ", " + recovery + "]", "30"}));
}

// What the store editor writes for a copied system reads back as the disks and
// partitions it was given.
TEST_F(bcd_wmi, DevicesTheStoreEditorWroteReadBackAsItsDisksAndPartitions) {
  token("user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeTakeOwnershipPrivilege 0\n"
        "privilege SeBackupPrivilege 2\nprivilege SeRestorePrivilege 2\n");
  // A named local lasts until the test ends and so covers the update below; an unnamed temporary
  // would be gone after its own statement.
  const sleep_recorder_c no_pauses([](uint32_t) {});
  // The first group describes the system partition by disk signature and offset, the second the
  // boot partition by two GUIDs; the fields that do not apply are empty or 0. The checks below
  // expect the first in the boot manager and the second in the loader, in place of what SetUp
  // wrote there.
  ASSERT_TRUE(bcd_file_c::update_boot_information(path, u"5E6F7A8B", 105906176, u"",
                                                  u"{FEDCBA98-7654-3210-FEDC-BA9876543210}", 0,
                                                  u"{00112233-4455-6677-8899-AABBCCDDEEFF}"));
  const bcd::store s = bcd::open_store(path);
  auto device_of = [&](const char16_t* id) {
    for (const auto& e : bcd::enumerate_elements(bcd::open_object(s, id)))
      if (e.type == 0x11000001) return bcd::read_qualified_partition_data(bcd::element_device(e));
    return bcd::qualified_partition_data();
  };
  const bcd::qualified_partition_data system = device_of(bcd::well_known_object(0));
  ASSERT_FALSE(system.failed);
  EXPECT_EQ(u8(system.disk_signature), "5E6F7A8B");
  EXPECT_EQ(u8(system.partition_identifier), "105906176");
  EXPECT_EQ(system.partition_style, 0u);
  const bcd::qualified_partition_data boot = device_of(u"{11111111-2222-3333-4444-555555555555}");
  ASSERT_FALSE(boot.failed);
  EXPECT_EQ(u8(boot.disk_signature), "{FEDCBA98-7654-3210-FEDC-BA9876543210}");
  EXPECT_EQ(u8(boot.partition_identifier), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(boot.partition_style, 1u);
}

// Stores that are not there, or not this host's to read, are not opened.
TEST_F(bcd_wmi, StoresThatCannotBeOpenedSetTheFailureFlag) {
  plat::make_dirs(_root + "/outside");
  // The store outside the host's drive is a valid one, so the paths that lead to it have to be
  // refused for where they point, not for what they contain.
  ASSERT_TRUE(write_store(_root + "/outside/BCD", sample_store()));
  ASSERT_EQ(::symlink((_root + "/outside/BCD").c_str(), host("Boot/Link").c_str()), 0);
  std::ofstream(host("Boot/Text")) << "not a hive";
  const std::string host_path = _root + "/outside/BCD";
  // The empty name fails here because this test writes no system store. The others cover a Unix
  // path, a path without a drive, a climb out of the drive with "..", a symbolic link leading
  // outside, a file that is no hive, a directory, another drive and a network share.
  const std::u16string names[] = {
      u"C:\\Boot\\Missing",  // the must-show: a store file that does not exist
      u"", utf8_to_wstring(host_path), u"Boot\\BCD", u"C:\\..\\outside\\BCD", u"C:\\Boot\\Link",
      u"C:\\Boot\\Text", u"C:\\Boot", u"Q:\\Boot\\BCD", u"\\\\server\\share\\BCD",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(u8(name));
    // Declared inside the loop so that each name has its own capture, and a message from an
    // earlier name cannot satisfy the check.
    trace_capture_c trace;
    const bcd::store s = bcd::open_store(name);
    EXPECT_TRUE(s.failed);
    EXPECT_TRUE(trace.holds("Method OpenStore failed"));
    EXPECT_EQ(u8(bcd::store_file_path(s)), "");
    EXPECT_EQ(u8(bcd::get_system_disk(s)), "");
    EXPECT_EQ(u8(bcd::get_system_partition(s)), "");
    // A failed store can be passed to the other calls as well: they return empty text, an empty
    // list or a failed object.
    EXPECT_TRUE(bcd::enumerate_objects(s, 0x10200003).empty());
    const bcd::object o = bcd::open_object(s, bcd::well_known_object(0));
    EXPECT_TRUE(o.failed);
    EXPECT_TRUE(bcd::enumerate_elements(o).empty());
  }
}

// Each read mounts the store for a moment: readers on two threads never refuse each other.
TEST_F(bcd_wmi, TwoThreadsReadOneStoreAtOnce) {
  // The threads only count complete reads and leave the expectation to the main thread. Two
  // threads with eight rounds each must reach 16; a single refused mount would give an empty or
  // failed result and leave the total short. The counter is atomic because both threads raise it.
  std::atomic<int> whole{0};
  auto reader = [&] {
    for (int i = 0; i < 8; ++i) {
      const bcd::store s = bcd::open_store(path);
      if (bcd::enumerate_elements(bcd::open_object(s, bcd::well_known_object(0))).size() == 9 &&
          bcd::enumerate_objects(s, 0x10200003).size() == 2)
        ++whole;
    }
  };
  std::thread a(reader), b(reader);
  // Both joins come before the count is read and before the locals that the lambda captured by
  // reference go out of scope.
  a.join();
  b.join();
  EXPECT_EQ(whole.load(), 16);
}

// A store removed after it was opened: the later calls fail, nothing is left mounted.
TEST_F(bcd_wmi, AStoreGoneAfterItWasOpened) {
  const bcd::store s = bcd::open_store(path);
  ASSERT_FALSE(s.failed);
  // Obtained while the file still exists, so that the removal is also tested on an object that was
  // opened successfully.
  const bcd::object m = bcd::open_object(s, bcd::well_known_object(0));
  ASSERT_EQ(::unlink(host("Boot/BCD").c_str()), 0);
  EXPECT_TRUE(bcd::enumerate_objects(s, 0x10100002).empty());
  EXPECT_TRUE(bcd::open_object(s, bcd::well_known_object(0)).failed);
  EXPECT_TRUE(bcd::enumerate_elements(m).empty());
  ASSERT_TRUE(write_store(host("Boot/BCD"), sample_store()));
  // The same object works again once a store is back at its path, which shows that it is looked up
  // in the file at each call and holds no contents from when it was opened.
  EXPECT_EQ(bcd::enumerate_elements(m).size(), 9u);
}

}  // namespace
}  // namespace bcd_wmi_tests
