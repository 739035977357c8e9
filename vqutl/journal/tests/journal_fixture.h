// A host root with the shipped message texts loaded, and builders of
// journal bytes for tests that need them exact.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "journal/journal_header.h"
#include "utl/byte_order.h"
#include "utl/config.h"
#include "utl/message_store.h"

class journal_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(JOURNAL_MESS_FILE));
    put(".keep", "");
  }

  static std::string be16(uint16_t v) {
    unsigned char b[2];
    be_n::put16(b, v);
    return std::string(reinterpret_cast<char*>(b), 2);
  }
  static std::string be32(uint32_t v) {
    unsigned char b[4];
    be_n::put32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
  }
  static std::string be64(uint64_t v) {
    unsigned char b[8];
    be_n::put64(b, v);
    return std::string(reinterpret_cast<char*>(b), 8);
  }
  static std::string header(uint64_t flags, uint64_t timestamp = 1700000000) {
    journal_header_s h;
    h.flags = flags;
    h.timestamp = timestamp;
    unsigned char b[22];
    h.to_bytes(b);
    return std::string(reinterpret_cast<char*>(b), 22);
  }
  // A record whose header size counts exactly `fields` (name part and type fields).
  static std::string record(uint8_t type, uint64_t id, const std::string& fields, const std::string& data = "") {
    return std::string(1, static_cast<char>(type)) + be16(static_cast<uint16_t>(15 + fields.size())) +
           be32(static_cast<uint32_t>(data.size())) + be64(id) + fields + data;
  }
  // Root field (u16) and name as user journals carry them.
  static std::string path(uint16_t root, const std::string& name) { return be16(root) + be16(name.size()) + name; }

  // Sets configuration keys for this process ("key = value" lines).
  void configure(const std::string& lines) {
    put("haengine.cfg", lines);
    static cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this(host("haengine.cfg").c_str(), nullptr, true));
  }
  std::string tmp_copy(const std::string& base) const { return _root + "/tmp/" + base; }
};
