// SMBIOS tables written by the tests as the firmware's (<host root>/firmware/smbios.bin).
#include "storage_utilities/smbios.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

// One structure: header, formatted area up to `formatted` bytes, strings.
bytes_t structure(uint8_t type, uint8_t formatted, uint16_t size_word = 0, const std::string& strings = "",
                  bool terminated = true) {
  bytes_t b(formatted < 4 ? 4 : formatted, 0);
  b[0] = type;
  b[1] = formatted;
  b[2] = 0x11;  // handle
  b[3] = 0x00;
  if (b.size() >= 14) {
    b[12] = uint8_t(size_word);
    b[13] = uint8_t(size_word >> 8);
  }
  if (strings.empty()) {
    if (terminated) b.insert(b.end(), {0, 0});
  } else {
    b.insert(b.end(), strings.begin(), strings.end());
    if (terminated) b.insert(b.end(), {0, 0});
  }
  return b;
}

bytes_t device(uint16_t size_word) { return structure(17, 0x15, size_word, "DIMM 0"); }
bytes_t bios() { return structure(0, 0x18, 0, "Vendor\0Version", true); }
bytes_t end_of_table() { return structure(127, 4); }

bytes_t table(std::initializer_list<bytes_t> parts) {
  bytes_t t;
  for (const auto& p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

class smbios_table : public host_root_fixture {
 protected:
  void firmware(const bytes_t& t) {
    plat::make_dirs(_root + "/firmware");
    std::ofstream(_root + "/firmware/smbios.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(t.data()), std::streamsize(t.size()));
  }
};

TEST_F(smbios_table, MemoryDevicesAddedUp) {
  bytes_t past_end = device(0x0400);
  past_end[1] = 0x40;  // its formatted area would run past the table
  bytes_t unterminated = structure(17, 0x15, 0x0400, "DIMM", false);
  struct row {
    const char* what;
    bytes_t table;
    uint64_t megabytes;
    const char* trace;
  } rows[] = {
      {"two devices", table({bios(), device(0x2000), device(0x0400), end_of_table()}), 9216, ""},
      {"kilobyte granularity", table({device(0x8400), end_of_table()}), 1, ""},
      {"an empty socket", table({device(0), device(0x0400), end_of_table()}), 1024, ""},
      {"no memory device", table({bios(), end_of_table()}), 0, "SMBios, no device found."},
      {"a structure running past the end", table({device(0x0800), past_end}), 2048, ""},
      {"strings without their end", table({device(0x0800), unterminated}), 2048, ""},
      {"a header shorter than itself", table({device(0x0800), structure(1, 2), device(0x0400)}), 2048, ""},
      {"a type with bit 7 set ends the walk", table({device(0x0800), structure(200, 8), device(0x0400)}), 2048, ""},
      {"a device too short for its Size word", table({structure(17, 12), device(0x0100)}), 256, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    firmware(r.table);
    trace_capture_c trace;
    smbios reader;
    EXPECT_TRUE(reader.is_read());
    EXPECT_EQ(reader.get_mem_size(), r.megabytes);
    EXPECT_EQ(reader.get_mem_size(), r.megabytes);  // the walk starts again
    if (*r.trace) {
      EXPECT_TRUE(trace.holds(r.trace)) << trace.text();
    }
  }
}

TEST_F(smbios_table, TablesTooLargeOrAbsent) {
  bytes_t big = table({device(0x0400)});
  big.resize(64000, 0);
  firmware(big);
  {
    trace_capture_c trace;
    smbios reader;
    EXPECT_FALSE(reader.is_read());
    EXPECT_EQ(reader.get_mem_size(), 0u);
    EXPECT_TRUE(trace.holds("SMBios, buffer overflow! This may lead to get memory size error."));
    EXPECT_TRUE(trace.holds("SMBios, init failed, cannot get memory size."));
  }
  big.resize(63999);
  firmware(big);
  EXPECT_EQ(smbios().get_mem_size(), 1024u);
  // The walk through return_next_table_of_type: a buffer too small for the structure.
  firmware(table({device(0x0400)}));
  smbios reader;
  uint8_t buf[64];
  uint32_t length = 8;
  EXPECT_FALSE(reader.return_next_table_of_type(buf, &length, true));
  EXPECT_EQ(length, 0u);
  length = sizeof buf;
  ASSERT_TRUE(reader.return_next_table_of_type(buf, &length, true));
  EXPECT_EQ(length, 0x15u + 8u);
  length = sizeof buf;
  EXPECT_FALSE(reader.return_next_table_of_type(buf, &length, false));
}

}  // namespace
