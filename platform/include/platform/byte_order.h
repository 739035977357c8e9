// Numbers in byte buffers, at any alignment: big-endian (be_n) for the
// engine's own wire and file formats, little-endian (le_n) for the Windows
// structures (security descriptors, registry values, boot sectors).
//
//   unsigned char head[12];
//   be_n::put32(head, length);
//   be_n::put64(head + 4, offset);
//   uint32_t n = be_n::get32(head);
//   uint16_t control = le_n::get16(descriptor + 2);
//   std::string record;
//   be_n::append32(record, length);  // any byte container: string, vector<uint8_t>
#pragma once
#include <cstddef>
#include <cstdint>

namespace byte_order_n {
// N bytes of v as put writes them, appended to a byte container.
template <size_t N, class Bytes, class V>
void append(Bytes& out, V v, void (*put)(unsigned char*, V)) {
  unsigned char b[N];
  put(b, v);
  out.insert(out.end(), b, b + N);
}
}  // namespace byte_order_n

// append16/32/64 of a byte order, over its put16/32/64.
#define BYTE_ORDER_APPENDERS                                                                \
  template <class Bytes>                                                                    \
  void append16(Bytes& out, uint16_t v) { byte_order_n::append<2>(out, v, put16); }         \
  template <class Bytes>                                                                    \
  void append32(Bytes& out, uint32_t v) { byte_order_n::append<4>(out, v, put32); }         \
  template <class Bytes>                                                                    \
  void append64(Bytes& out, uint64_t v) { byte_order_n::append<8>(out, v, put64); }

namespace be_n {

inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}

inline uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

BYTE_ORDER_APPENDERS

}  // namespace be_n

namespace le_n {

inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

BYTE_ORDER_APPENDERS

}  // namespace le_n
