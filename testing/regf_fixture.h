// Registry hive files for tests: an empty REGF hive (base block, one bin with
// the top key and its security cell), which the registry stand-in's load, the
// hivex API and `hivexregedit --merge` then fill; and the tools of libhivex-bin
// as the oracle that reads back what the engine wrote.
#pragma once
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace ha_test {

namespace regf_detail {
inline void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
inline uint32_t get32(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
}  // namespace regf_detail

// The XOR of the base block's first 127 words, as it stands at offset 508.
inline uint32_t regf_checksum(const std::vector<unsigned char>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= regf_detail::get32(b, i);
  return sum;
}

// The bytes of an empty hive whose top key is `root_name` (ASCII).
inline std::vector<unsigned char> empty_regf(const std::string& root_name = "ROOT") {
  using namespace regf_detail;
  std::vector<unsigned char> b(8192, 0);
  // Base block.
  std::copy_n("regf", 4, b.begin());
  put32(b, 4, 1);        // primary sequence number
  put32(b, 8, 1);        // secondary
  put32(b, 20, 1);       // major version
  put32(b, 24, 3);       // minor
  put32(b, 32, 1);       // format: direct memory load
  put32(b, 36, 0x20);    // top key cell, from the first bin
  put32(b, 40, 0x1000);  // size of the bins
  put32(b, 44, 1);       // clustering factor
  // One bin of 4 KiB.
  const size_t bin = 0x1000;
  std::copy_n("hbin", 4, b.begin() + bin);
  put32(b, bin + 8, 0x1000);
  // The top key: an nk cell at 0x20.
  const size_t nk = bin + 0x20;
  const size_t nk_size = (4 + 76 + root_name.size() + 7) & ~size_t{7};
  put32(b, nk, uint32_t(-int32_t(nk_size)));
  std::copy_n("nk", 2, b.begin() + nk + 4);
  put16(b, nk + 6, 0x2C);  // hive entry, not deletable, ASCII name
  const size_t sk_at = 0x20 + nk_size;
  put32(b, nk + 4 + 16, 0);           // parent
  put32(b, nk + 4 + 28, 0xFFFFFFFF);  // subkey list
  put32(b, nk + 4 + 32, 0xFFFFFFFF);  // volatile subkey list
  put32(b, nk + 4 + 40, 0xFFFFFFFF);  // value list
  put32(b, nk + 4 + 44, uint32_t(sk_at));
  put32(b, nk + 4 + 48, 0xFFFFFFFF);  // class name
  put16(b, nk + 4 + 72, uint16_t(root_name.size()));
  std::copy(root_name.begin(), root_name.end(), b.begin() + nk + 4 + 76);
  // Its security cell: owner and group SYSTEM, no lists.
  const size_t sk = bin + sk_at;
  const unsigned char sd[] = {1, 0, 0, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const size_t sk_size = (4 + 20 + sizeof sd + 7) & ~size_t{7};
  put32(b, sk, uint32_t(-int32_t(sk_size)));
  std::copy_n("sk", 2, b.begin() + sk + 4);
  put32(b, sk + 8, uint32_t(sk_at));   // next
  put32(b, sk + 12, uint32_t(sk_at));  // previous
  put32(b, sk + 16, 1);                // references
  put32(b, sk + 20, sizeof sd);
  std::copy(sd, sd + sizeof sd, b.begin() + sk + 24);
  // The rest of the bin is one free cell.
  const size_t free_at = sk + sk_size;
  put32(b, free_at, uint32_t(bin + 0x1000 - free_at));
  put32(b, 508, regf_checksum(b));
  return b;
}

inline bool write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(out);
}

inline bool write_empty_regf(const std::string& path, const std::string& root_name = "ROOT") {
  return write_bytes(path, empty_regf(root_name));
}

// Runs a shell command line; its standard output, and whether it exited 0.
inline bool run_tool(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = ::pclose(p);
  if (out) *out = text;
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// `hivexget HIVE KEY [VALUE]`: a key's values in .reg form, or one value's
// data as hivexget prints it (without the final newline).
inline bool hivexget(const std::string& hive, const std::string& key, const std::string& value, std::string* out) {
  std::string cmd = "hivexget '" + hive + "' '" + key + "'";
  if (!value.empty()) cmd += " '" + value + "'";
  const bool ok = run_tool(cmd + " 2>/dev/null", out);
  if (ok && out && !out->empty() && out->back() == '\n') out->pop_back();
  return ok;
}

// Bytes as a .reg file's hex data: "0a,ff,..." (after "hex:" or "hex(7):").
inline std::string reg_hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", bytes[i]);
    out += buf;
  }
  return out;
}

// Merges a .reg text into a hive with `hivexregedit --merge` (the text's keys
// are given below a prefix, the hive's top key).
inline bool hivex_merge(const std::string& hive, const std::string& prefix, const std::string& reg_text) {
  const std::string reg = hive + ".merge.reg";
  std::ofstream(reg, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n" << reg_text;
  const bool ok = run_tool("hivexregedit --merge --prefix '" + prefix + "' '" + hive + "' '" + reg + "' 2>&1");
  std::remove(reg.c_str());
  return ok;
}

}  // namespace ha_test
