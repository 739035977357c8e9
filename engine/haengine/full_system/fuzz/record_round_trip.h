// The rule every stored full-system record keeps: any bytes read without harm,
// and what was read writes bytes that read back to the same record and bytes.
// Calls std::abort on a break; gives the record read back, or false when the
// bytes were refused.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

template <class record_t>
bool record_round_trip(const uint8_t* data, size_t size, record_t* back) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  record_t first;
  size_t pos = 0;
  if (!first.deserialize(in, pos)) return false;
  std::string once;
  first.serialize(once);
  pos = 0;
  if (!back->deserialize(once, pos) || pos != once.size()) std::abort();
  std::string twice;
  back->serialize(twice);
  if (twice != once) std::abort();
  return true;
}
