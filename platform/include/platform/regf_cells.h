// The security cells of a registry hive file (REGF), which libhivex neither
// reads nor writes: which descriptor a key names, and giving a key another
// one (an identical cell shared, or a new cell in a bin added at the end),
// the cells' list and reference counts kept right. A hive is outside input:
// every offset and size is checked against the bins before it is followed.
//
//   plat::regf_image_c img;
//   if (!img.open(std::move(bytes))) ...          // not a sound hive
//   std::string sd;
//   img.key_security(node, &sd);                   // node: a libhivex node handle
//   img.set_key_security(node, other_sd);
//   write img.bytes() back
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plat {

class regf_image_c {
 public:
  // False when the base block or the chain of bins and cells is unsound.
  bool open(std::string bytes);
  const std::string& bytes() const { return b_; }

  // The descriptor of the sk cell the nk cell at file offset nk names.
  bool key_security(uint64_t nk, std::string* descriptor) const;
  // Has the key name a cell holding descriptor: an identical one already in
  // the list, or a new one; the cell it left loses a reference, and leaves
  // the list, freed, when no key in use names it any more. Reference counts
  // are set from the keys that name a cell, not from the file's own counts.
  bool set_key_security(uint64_t nk, const std::string& descriptor);

 private:
  bool cell(uint64_t at, size_t* len, bool* used) const;  // at: file offset
  bool sk_cell(uint32_t rel, size_t* len) const;          // an allocated sk cell
  uint32_t u32(size_t at) const;
  void put32(size_t at, uint32_t v);
  bool new_sk(const std::string& descriptor, uint32_t* rel);

  std::string b_;
  uint32_t bins_ = 0;              // size of the bins (base block offset 0x28)
  std::vector<bool> starts_;       // a cell begins at 0x1000 + 8 * i
  std::map<uint32_t, uint32_t> refs_;  // sk cell: the nk cells in use that name it
  size_t tail_ = 0, tail_len_ = 0;  // the free cell that ends the last bin added
};

}  // namespace plat
