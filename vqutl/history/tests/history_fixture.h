// A host root with a history directory, and helpers for the bytes of the
// history and message files.
#pragma once
#include <cstdint>
#include <string>

#include "host_root_fixture.h"
#include "utl/byte_order.h"

class history_fixture : public host_root_fixture {
 protected:
  // The engine path of the history directory and the host file of one of its files.
  static constexpr const char* dir = "C:/spool/journal_history/12_2";
  std::string file(const std::string& name) const { return host("spool/journal_history/12_2/" + name); }
  std::string file_content(const std::string& name) const { return content("spool/journal_history/12_2/" + name); }
  void put_file(const std::string& name, const std::string& bytes) {
    plat::make_dirs(host("spool/journal_history/12_2"));
    put("spool/journal_history/12_2/" + name, bytes);
  }

  static std::string be32(uint32_t v) {
    unsigned char b[4];
    be_n::put32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
  }
  static std::string be16(uint16_t v) {
    unsigned char b[2];
    be_n::put16(b, v);
    return std::string(reinterpret_cast<char*>(b), 2);
  }
  static std::string be64(uint64_t v) {
    unsigned char b[8];
    be_n::put64(b, v);
    return std::string(reinterpret_cast<char*>(b), 8);
  }
  // A message entry as the writer makes it.
  static std::string entry(const std::string& text) {
    return be32(static_cast<uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
  }
};
