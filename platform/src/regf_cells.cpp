#include "platform/regf_cells.h"

#include <cstring>

#include "platform/byte_order.h"

namespace plat {

namespace {
constexpr size_t kBase = 0x1000;        // the base block; cell offsets count from its end
constexpr size_t kBinHeader = 0x20;
constexpr size_t kNkMin = 80;           // an nk record up to its name
constexpr size_t kSkHeader = 24;        // size, "sk", reserved, next, previous, references, length
constexpr size_t kMaxDescriptor = 1 << 20;
constexpr uint32_t kNone = 0xFFFFFFFFu;

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }
}  // namespace

uint32_t regf_image_c::u32(size_t at) const { return le_n::get32(reinterpret_cast<const unsigned char*>(b_.data()) + at); }
void regf_image_c::put32(size_t at, uint32_t v) { le_n::put32(reinterpret_cast<unsigned char*>(b_.data()) + at, v); }

bool regf_image_c::open(std::string bytes) {
  b_ = std::move(bytes);
  starts_.clear();
  refs_.clear();
  tail_ = tail_len_ = 0;
  if (b_.size() < kBase || std::memcmp(b_.data(), "regf", 4) != 0) return false;
  bins_ = u32(0x28);
  if (bins_ == 0 || bins_ % 4096 != 0 || bins_ > b_.size() - kBase) return false;
  b_.resize(kBase + bins_);  // what lies past the bins is no part of the hive
  starts_.assign(bins_ / 8, false);
  for (size_t bin = kBase; bin < kBase + bins_;) {
    if (std::memcmp(b_.data() + bin, "hbin", 4) != 0) return false;
    const uint32_t size = u32(bin + 8);
    if (size < 4096 || size % 4096 != 0 || size > kBase + bins_ - bin) return false;
    for (size_t c = bin + kBinHeader; c < bin + size;) {
      const int32_t raw = int32_t(u32(c));
      const uint64_t len = raw < 0 ? uint64_t(-int64_t(raw)) : uint64_t(raw);
      if (len < 8 || len % 8 != 0 || len > bin + size - c) return false;
      starts_[(c - kBase) / 8] = true;
      if (raw < 0 && len >= kNkMin && std::memcmp(b_.data() + c + 4, "nk", 2) == 0) ++refs_[u32(c + 48)];
      c += size_t(len);
    }
    bin += size;
  }
  return true;
}

bool regf_image_c::cell(uint64_t at, size_t* len, bool* used) const {
  if (at < kBase || at >= kBase + uint64_t(bins_) || (at - kBase) % 8 != 0 || !starts_[size_t(at - kBase) / 8])
    return false;
  const int32_t raw = int32_t(u32(size_t(at)));
  *used = raw < 0;
  *len = raw < 0 ? size_t(-int64_t(raw)) : size_t(raw);
  return true;
}

bool regf_image_c::sk_cell(uint32_t rel, size_t* len) const {
  bool used = false;
  const uint64_t at = kBase + uint64_t(rel);
  if (!cell(at, len, &used) || !used || *len < kSkHeader || std::memcmp(b_.data() + at + 4, "sk", 2) != 0) return false;
  return u32(size_t(at) + 20) <= *len - kSkHeader;
}

bool regf_image_c::key_security(uint64_t nk, std::string* descriptor) const {
  size_t len = 0;
  bool used = false;
  if (!cell(nk, &len, &used) || !used || len < kNkMin || std::memcmp(b_.data() + nk + 4, "nk", 2) != 0) return false;
  const uint32_t rel = u32(size_t(nk) + 48);
  if (rel == kNone || !sk_cell(rel, &len)) return false;
  const size_t at = kBase + rel;
  descriptor->assign(b_.data() + at + kSkHeader, u32(at + 20));
  return true;
}

bool regf_image_c::new_sk(const std::string& descriptor, uint32_t* rel) {
  const size_t len = align8(kSkHeader + descriptor.size());
  if (tail_len_ < len) {
    // A bin of its own at the end, the rest of it one free cell.
    const size_t size = (kBinHeader + len + 4095) & ~size_t{4095};
    if (size > 0x7FFFFFFFu - kBase - bins_) return false;
    const size_t bin = kBase + bins_;
    b_.resize(bin + size, '\0');
    std::memcpy(b_.data() + bin, "hbin", 4);
    put32(bin + 4, bins_);
    put32(bin + 8, uint32_t(size));
    bins_ += uint32_t(size);
    starts_.resize(bins_ / 8, false);
    put32(0x28, bins_);
    tail_ = bin + kBinHeader;
    tail_len_ = size - kBinHeader;
  }
  const size_t at = tail_;
  std::memset(b_.data() + at, 0, len);
  put32(at, uint32_t(-int32_t(len)));
  std::memcpy(b_.data() + at + 4, "sk", 2);
  put32(at + 20, uint32_t(descriptor.size()));
  std::memcpy(b_.data() + at + kSkHeader, descriptor.data(), descriptor.size());
  starts_[(at - kBase) / 8] = true;
  tail_ += len;
  tail_len_ -= len;
  if (tail_len_) {
    put32(tail_, uint32_t(tail_len_));
    starts_[(tail_ - kBase) / 8] = true;
  }
  *rel = uint32_t(at - kBase);
  return true;
}

bool regf_image_c::set_key_security(uint64_t nk, const std::string& descriptor) {
  std::string now;
  if (descriptor.size() > kMaxDescriptor || !key_security(nk, &now)) return false;
  if (now == descriptor) return true;
  const uint32_t old = u32(size_t(nk) + 48);
  size_t len = 0;
  // An identical cell already in the list, else a new one linked after the old.
  uint32_t target = kNone;
  for (uint32_t at = u32(kBase + old + 8), steps = 0; at != old; at = u32(kBase + at + 8), ++steps) {
    if (steps >= starts_.size() || !sk_cell(at, &len)) return false;
    if (u32(kBase + at + 20) == descriptor.size() &&
        std::memcmp(b_.data() + kBase + at + kSkHeader, descriptor.data(), descriptor.size()) == 0) {
      target = at;
      break;
    }
  }
  if (target == kNone) {
    if (!new_sk(descriptor, &target)) return false;
    const uint32_t next = u32(kBase + old + 8);
    if (!sk_cell(next, &len)) return false;
    put32(kBase + target + 8, next);
    put32(kBase + target + 12, old);
    put32(kBase + next + 12, target);
    put32(kBase + old + 8, target);
  }
  // The counts are the keys' own (a count the file gets wrong is mended).
  put32(kBase + target + 16, ++refs_[target]);
  put32(size_t(nk) + 48, target);
  // The old cell loses the key; the last reference gone, it leaves the list.
  uint32_t& left = refs_[old];
  if (left > 0) --left;
  if (left > 0) {
    put32(kBase + old + 16, left);
  } else {
    refs_.erase(old);
    const uint32_t next = u32(kBase + old + 8), prev = u32(kBase + old + 12);
    if (!sk_cell(next, &len) || !sk_cell(prev, &len) || next == old || prev == old) return false;
    put32(kBase + prev + 8, next);
    put32(kBase + next + 12, prev);
    if (!sk_cell(old, &len)) return false;
    put32(kBase + old, uint32_t(len));  // free
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= u32(i);
  put32(508, sum == 0 ? 1 : sum == kNone ? kNone - 1 : sum);
  return true;
}

}  // namespace plat
