// Registry hive files for tests: an empty REGF hive (base block, one bin with
// the top key and its security cell), or one of a few keys with security
// cells of their own, which the registry stand-in's load, the hivex API and
// `hivexregedit --merge` then fill; the tools of libhivex-bin as the oracle
// that reads back what the engine wrote, and a raw reading of the security
// cells, which those tools do not show.
#pragma once
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"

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
  // Its security cell, as a system's hive key has it: owned by the
  // Administrators, who may do everything, as may LocalSystem (the group);
  // everyone may read. The stand-in writes a descriptor in this layout.
  const size_t sk = bin + sk_at;
  const unsigned char sd[] = {
      1, 0, 0x04, 0x80, 92, 0, 0, 0, 108, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,  // header: DACL, owner, group
      2, 0, 72, 0, 3, 0, 0, 0,                                                // the DACL: three entries
      0, 0, 24, 0, 0x3F, 0, 0x0F, 0, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,  // Administrators: all
      0, 0, 20, 0, 0x3F, 0, 0x0F, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,                 // LocalSystem: all
      0, 0, 20, 0, 0x19, 0, 0x02, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,                  // Everyone: read
      1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,                                 // owner
      1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};                                              // group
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

// A hive of several keys whose security cells the test chooses: keys[0] is
// the top key, every other names its parent's index (which comes before it)
// and the index of its descriptor. Each descriptor gets one sk cell, linked in
// one list in their order, its count of references the number of keys naming
// it; subkeys are listed in "lh" lists, sorted as the system sorts them.
struct regf_key_entry {
  std::string name;  // ASCII
  int parent = -1;
  int sk = 0;
};
inline std::vector<unsigned char> regf_with_keys(const std::vector<regf_key_entry>& keys,
                                                 const std::vector<std::vector<unsigned char>>& descriptors) {
  using namespace regf_detail;
  auto upper = [](std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto align8 = [](size_t n) { return (n + 7) & ~size_t{7}; };
  std::vector<std::vector<int>> kids(keys.size());
  for (size_t i = 1; i < keys.size(); ++i) kids[size_t(keys[i].parent)].push_back(int(i));
  for (auto& k : kids)
    std::sort(k.begin(), k.end(), [&](int a, int b) { return upper(keys[size_t(a)].name) < upper(keys[size_t(b)].name); });
  // Offsets relative to the first bin, as the records give them.
  size_t at = 0x20;
  std::vector<size_t> nk(keys.size()), lh(keys.size()), sk(descriptors.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    nk[i] = at;
    at += align8(80 + keys[i].name.size());
    if (!kids[i].empty()) {
      lh[i] = at;
      at += align8(8 + 8 * kids[i].size());
    }
  }
  for (size_t i = 0; i < descriptors.size(); ++i) {
    sk[i] = at;
    at += align8(24 + descriptors[i].size());
  }
  const size_t bins = (at + 8 + 0xFFF) & ~size_t{0xFFF};
  std::vector<unsigned char> b = empty_regf(keys[0].name);
  b.resize(0x1000 + bins);
  std::fill(b.begin() + 0x1000, b.end(), 0);
  put32(b, 40, uint32_t(bins));
  std::copy_n("hbin", 4, b.begin() + 0x1000);
  put32(b, 0x1000 + 8, uint32_t(bins));
  std::vector<uint32_t> refs(descriptors.size(), 0);
  for (const auto& k : keys) ++refs[size_t(k.sk)];
  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t c = 0x1000 + nk[i];
    put32(b, c, uint32_t(-int32_t(align8(80 + keys[i].name.size()))));
    std::copy_n("nk", 2, b.begin() + c + 4);
    put16(b, c + 6, i == 0 ? 0x2C : 0x20);
    put32(b, c + 20, i == 0 ? 0 : uint32_t(nk[size_t(keys[i].parent)]));
    put32(b, c + 24, uint32_t(kids[i].size()));
    put32(b, c + 32, kids[i].empty() ? 0xFFFFFFFF : uint32_t(lh[i]));
    put32(b, c + 36, 0xFFFFFFFF);
    put32(b, c + 44, 0xFFFFFFFF);
    put32(b, c + 48, uint32_t(sk[size_t(keys[i].sk)]));
    put32(b, c + 52, 0xFFFFFFFF);
    size_t longest = 0;
    for (int k : kids[i]) longest = std::max(longest, keys[size_t(k)].name.size());
    put32(b, c + 56, uint32_t(2 * longest));
    put16(b, c + 76, uint16_t(keys[i].name.size()));
    std::copy(keys[i].name.begin(), keys[i].name.end(), b.begin() + c + 80);
    if (kids[i].empty()) continue;
    const size_t l = 0x1000 + lh[i];
    put32(b, l, uint32_t(-int32_t(align8(8 + 8 * kids[i].size()))));
    std::copy_n("lh", 2, b.begin() + l + 4);
    put16(b, l + 6, uint16_t(kids[i].size()));
    for (size_t j = 0; j < kids[i].size(); ++j) {
      uint32_t hash = 0;
      for (char ch : upper(keys[size_t(kids[i][j])].name)) hash = hash * 37 + static_cast<unsigned char>(ch);
      put32(b, l + 8 + 8 * j, uint32_t(nk[size_t(kids[i][j])]));
      put32(b, l + 12 + 8 * j, hash);
    }
  }
  const size_t n = descriptors.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t c = 0x1000 + sk[i];
    put32(b, c, uint32_t(-int32_t(align8(24 + descriptors[i].size()))));
    std::copy_n("sk", 2, b.begin() + c + 4);
    put32(b, c + 8, uint32_t(sk[(i + 1) % n]));
    put32(b, c + 12, uint32_t(sk[(i + n - 1) % n]));
    put32(b, c + 16, refs[i]);
    put32(b, c + 20, uint32_t(descriptors[i].size()));
    std::copy(descriptors[i].begin(), descriptors[i].end(), b.begin() + c + 24);
  }
  put32(b, 0x1000 + at, uint32_t(bins - at));  // the rest of the bin is free
  put32(b, 508, regf_checksum(b));
  return b;
}

// A raw reading of a hive's keys and security cells, to see what libhivex
// cannot show: which sk cell each key names, the cells' list and counts.
struct regf_security_view {
  struct key_s {
    std::string path;  // "\\A\\B", "\\" for the top key
    uint32_t nk = 0;   // offset of its nk cell, from the first bin
    uint32_t sk = 0;   // offset of its sk cell
  };
  struct sk_s {
    bool allocated = false;
    uint32_t next = 0, prev = 0, refs = 0;
    std::vector<unsigned char> descriptor;
  };
  std::vector<key_s> keys;
  std::map<uint32_t, sk_s> cells;  // every sk cell named by a key or the list
  std::string fault;               // empty when the file reads soundly

  const key_s* key(const std::string& path) const {
    for (const auto& k : keys)
      if (upper(k.path) == upper(path)) return &k;
    return nullptr;
  }
  // Empty when every key's cell is allocated, the cells form one list with
  // each counting the keys that name it; otherwise what is wrong.
  std::string inconsistency() const {
    if (!fault.empty()) return fault;
    std::map<uint32_t, uint32_t> named;
    for (const auto& k : keys) ++named[k.sk];
    std::string out;
    for (const auto& [at, c] : cells) {
      const std::string where = "sk cell at " + std::to_string(at);
      if (!named.count(at)) out += where + " is in the list but no key names it; ";
      else if (!c.allocated) out += where + " is free but named by " + std::to_string(named[at]) + " keys; ";
      else if (c.refs != named[at])
        out += where + " counts " + std::to_string(c.refs) + " references, " + std::to_string(named[at]) + " keys name it; ";
      if (!cells.count(c.next) || cells.at(c.next).prev != at) out += where + " has a broken list link; ";
    }
    return out;
  }
  static std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

inline regf_security_view read_regf_security(const std::vector<unsigned char>& b) {
  using namespace regf_detail;
  regf_security_view v;
  auto u32 = [&](size_t at) -> uint32_t { return at + 4 <= b.size() ? get32(b, at) : 0; };
  auto u16 = [&](size_t at) -> uint16_t { return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0; };
  auto sig = [&](size_t cell, const char* s) { return cell + 6 <= b.size() && b[cell + 4] == s[0] && b[cell + 5] == s[1]; };
  auto read_sk = [&](uint32_t rel) {
    if (v.cells.count(rel)) return;
    const size_t c = 0x1000 + size_t(rel);
    if (!sig(c, "sk")) {
      v.fault += "no sk cell at " + std::to_string(rel) + "; ";
      return;
    }
    regf_security_view::sk_s s;
    s.allocated = int32_t(u32(c)) < 0;
    s.next = u32(c + 8);
    s.prev = u32(c + 12);
    s.refs = u32(c + 16);
    const size_t len = std::min<size_t>(u32(c + 20), b.size() - std::min(b.size(), c + 24));
    s.descriptor.assign(b.begin() + long(c + 24), b.begin() + long(c + 24 + len));
    v.cells[rel] = s;
  };
  // Keys depth first through their subkey lists (lf, lh, li, ri).
  std::vector<std::pair<uint32_t, std::string>> todo{{u32(36), "\\"}};
  while (!todo.empty() && v.keys.size() < 100000) {
    auto [rel, path] = todo.back();
    todo.pop_back();
    const size_t nk = 0x1000 + size_t(rel);
    if (!sig(nk, "nk")) {
      v.fault += "no nk cell at " + std::to_string(rel) + "; ";
      continue;
    }
    v.keys.push_back({path, rel, u32(nk + 48)});
    read_sk(u32(nk + 48));
    std::vector<uint32_t> lists{u32(nk + 32)};
    while (!lists.empty()) {
      const uint32_t l = lists.back();
      lists.pop_back();
      if (l == 0xFFFFFFFF) continue;
      const size_t c = 0x1000 + size_t(l);
      const uint16_t n = u16(c + 6);
      const bool pairs = sig(c, "lf") || sig(c, "lh");
      for (uint16_t i = 0; i < n; ++i) {
        const uint32_t at = u32(c + 8 + (pairs ? 8u : 4u) * i);
        if (sig(c, "ri")) {
          lists.push_back(at);
          continue;
        }
        const size_t kid = 0x1000 + size_t(at);
        const uint16_t nlen = u16(kid + 76);
        std::string name;
        if (u16(kid + 6) & 0x20) {
          for (size_t j = 0; j < nlen && kid + 80 + j < b.size(); ++j) name += char(b[kid + 80 + j]);
        } else {
          for (size_t j = 0; j + 1 < nlen && kid + 81 + j < b.size(); j += 2) name += char(b[kid + 80 + j]);
        }
        todo.push_back({at, (path == "\\" ? "" : path) + "\\" + name});
      }
    }
  }
  // Then the list of sk cells, from the top key's.
  if (!v.keys.empty())
    for (uint32_t at = v.keys[0].sk, steps = 0; v.cells.count(at) && steps < 100000; ++steps) {
      const uint32_t next = v.cells[at].next;
      if (next == v.keys[0].sk) break;
      read_sk(next);
      at = next;
    }
  return v;
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(out);
}

inline bool write_empty_regf(const std::string& path, const std::string& root_name = "ROOT") {
  return write_bytes(path, empty_regf(root_name));
}

// `hivexsh HIVE` reading its commands (one a line) from the script; what it wrote, its
// errors among it, and whether it exited 0.
inline bool hivexsh(const std::string& hive, const std::string& script, std::string* out = nullptr) {
  return run_with_input({"hivexsh", hive}, script, out) == 0;
}

// `hivexregedit --export HIVE '\'`: the whole hive as .reg text (its errors among it).
inline bool hivex_export(const std::string& hive, std::string* out) {
  return run_with_input({"hivexregedit", "--export", hive, "\\"}, "", out) == 0;
}

// `hivexget HIVE KEY [VALUE]`: a key's values in .reg form, or one value's
// data as hivexget prints it (without the final newline).
inline bool hivexget(const std::string& hive, const std::string& key, const std::string& value, std::string* out) {
  std::vector<std::string> argv{"/usr/bin/hivexget", hive, key};
  if (!value.empty()) argv.push_back(value);
  std::string text;
  const bool ok = run_output(argv, &text) == 0;
  if (out) *out = text;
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
  const bool ok = run_program({"hivexregedit", "--merge", "--prefix", prefix, hive, reg});
  std::remove(reg.c_str());
  return ok;
}

// The .reg text with a header for every parent key below the prefix first
// (hivexregedit makes a key only below one that exists).
inline std::string reg_with_parents(const std::string& prefix, const std::string& reg) {
  std::set<std::string> seen{prefix};
  std::string out;
  size_t at = 0;
  while (at < reg.size()) {
    size_t end = reg.find('\n', at);
    if (end == std::string::npos) end = reg.size();
    const std::string line = reg.substr(at, end - at);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      const std::string key = line.substr(1, line.size() - 2);
      for (size_t s = key.find('\\', prefix.size() + 1); s != std::string::npos; s = key.find('\\', s + 1))
        if (seen.insert(key.substr(0, s)).second) out += "[" + key.substr(0, s) + "]\n\n";
      seen.insert(key);
    }
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace ha_test
