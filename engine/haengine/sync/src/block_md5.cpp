// MD5 (RFC 1321) of many equal blocks at once: each lane of a vector register
// digests its own block, 16 lanes with AVX-512 and 8 with AVX2, from blocks
// that lie one stride apart (each lane's chunk loaded and its words turned
// across the lanes). Blocks of other
// lengths, and processors without these units, go through OpenSSL's EVP.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "sync/block_snapshot.h"
#include "sync/file_md5_lanes.h"
#include "utl/file.h"

namespace {

constexpr uint32_t md5_initial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// One step: a = b + ((a + f(b, c, d) + m + k) <<< s).
#define MD5_STEP(f, a, b, c, d, m, k, s) a = ADD(b, ROTL(ADD(ADD(a, f(b, c, d)), ADD(m, SET1(k))), s))

#define MD5_64_STEPS(m) \
  MD5_STEP(F, a, b, c, d, m[0], 0xd76aa478u, 7); MD5_STEP(F, d, a, b, c, m[1], 0xe8c7b756u, 12); \
  MD5_STEP(F, c, d, a, b, m[2], 0x242070dbu, 17); MD5_STEP(F, b, c, d, a, m[3], 0xc1bdceeeu, 22); \
  MD5_STEP(F, a, b, c, d, m[4], 0xf57c0fafu, 7); MD5_STEP(F, d, a, b, c, m[5], 0x4787c62au, 12); \
  MD5_STEP(F, c, d, a, b, m[6], 0xa8304613u, 17); MD5_STEP(F, b, c, d, a, m[7], 0xfd469501u, 22); \
  MD5_STEP(F, a, b, c, d, m[8], 0x698098d8u, 7); MD5_STEP(F, d, a, b, c, m[9], 0x8b44f7afu, 12); \
  MD5_STEP(F, c, d, a, b, m[10], 0xffff5bb1u, 17); MD5_STEP(F, b, c, d, a, m[11], 0x895cd7beu, 22); \
  MD5_STEP(F, a, b, c, d, m[12], 0x6b901122u, 7); MD5_STEP(F, d, a, b, c, m[13], 0xfd987193u, 12); \
  MD5_STEP(F, c, d, a, b, m[14], 0xa679438eu, 17); MD5_STEP(F, b, c, d, a, m[15], 0x49b40821u, 22); \
  MD5_STEP(G, a, b, c, d, m[1], 0xf61e2562u, 5); MD5_STEP(G, d, a, b, c, m[6], 0xc040b340u, 9); \
  MD5_STEP(G, c, d, a, b, m[11], 0x265e5a51u, 14); MD5_STEP(G, b, c, d, a, m[0], 0xe9b6c7aau, 20); \
  MD5_STEP(G, a, b, c, d, m[5], 0xd62f105du, 5); MD5_STEP(G, d, a, b, c, m[10], 0x02441453u, 9); \
  MD5_STEP(G, c, d, a, b, m[15], 0xd8a1e681u, 14); MD5_STEP(G, b, c, d, a, m[4], 0xe7d3fbc8u, 20); \
  MD5_STEP(G, a, b, c, d, m[9], 0x21e1cde6u, 5); MD5_STEP(G, d, a, b, c, m[14], 0xc33707d6u, 9); \
  MD5_STEP(G, c, d, a, b, m[3], 0xf4d50d87u, 14); MD5_STEP(G, b, c, d, a, m[8], 0x455a14edu, 20); \
  MD5_STEP(G, a, b, c, d, m[13], 0xa9e3e905u, 5); MD5_STEP(G, d, a, b, c, m[2], 0xfcefa3f8u, 9); \
  MD5_STEP(G, c, d, a, b, m[7], 0x676f02d9u, 14); MD5_STEP(G, b, c, d, a, m[12], 0x8d2a4c8au, 20); \
  MD5_STEP(H, a, b, c, d, m[5], 0xfffa3942u, 4); MD5_STEP(H, d, a, b, c, m[8], 0x8771f681u, 11); \
  MD5_STEP(H, c, d, a, b, m[11], 0x6d9d6122u, 16); MD5_STEP(H, b, c, d, a, m[14], 0xfde5380cu, 23); \
  MD5_STEP(H, a, b, c, d, m[1], 0xa4beea44u, 4); MD5_STEP(H, d, a, b, c, m[4], 0x4bdecfa9u, 11); \
  MD5_STEP(H, c, d, a, b, m[7], 0xf6bb4b60u, 16); MD5_STEP(H, b, c, d, a, m[10], 0xbebfbc70u, 23); \
  MD5_STEP(H, a, b, c, d, m[13], 0x289b7ec6u, 4); MD5_STEP(H, d, a, b, c, m[0], 0xeaa127fau, 11); \
  MD5_STEP(H, c, d, a, b, m[3], 0xd4ef3085u, 16); MD5_STEP(H, b, c, d, a, m[6], 0x04881d05u, 23); \
  MD5_STEP(H, a, b, c, d, m[9], 0xd9d4d039u, 4); MD5_STEP(H, d, a, b, c, m[12], 0xe6db99e5u, 11); \
  MD5_STEP(H, c, d, a, b, m[15], 0x1fa27cf8u, 16); MD5_STEP(H, b, c, d, a, m[2], 0xc4ac5665u, 23); \
  MD5_STEP(I, a, b, c, d, m[0], 0xf4292244u, 6); MD5_STEP(I, d, a, b, c, m[7], 0x432aff97u, 10); \
  MD5_STEP(I, c, d, a, b, m[14], 0xab9423a7u, 15); MD5_STEP(I, b, c, d, a, m[5], 0xfc93a039u, 21); \
  MD5_STEP(I, a, b, c, d, m[12], 0x655b59c3u, 6); MD5_STEP(I, d, a, b, c, m[3], 0x8f0ccc92u, 10); \
  MD5_STEP(I, c, d, a, b, m[10], 0xffeff47du, 15); MD5_STEP(I, b, c, d, a, m[1], 0x85845dd1u, 21); \
  MD5_STEP(I, a, b, c, d, m[8], 0x6fa87e4fu, 6); MD5_STEP(I, d, a, b, c, m[15], 0xfe2ce6e0u, 10); \
  MD5_STEP(I, c, d, a, b, m[6], 0xa3014314u, 15); MD5_STEP(I, b, c, d, a, m[13], 0x4e0811a1u, 21); \
  MD5_STEP(I, a, b, c, d, m[4], 0xf7537e82u, 6); MD5_STEP(I, d, a, b, c, m[11], 0xbd3af235u, 10); \
  MD5_STEP(I, c, d, a, b, m[2], 0x2ad7d2bbu, 15); MD5_STEP(I, b, c, d, a, m[9], 0xeb86d391u, 21);

// One 64-byte chunk of message words m into the running state a, b, c, d.
#define MD5_CHUNK(m)                                                 \
  {                                                                  \
    const auto a0 = a, b0 = b, c0 = c, d0 = d;                       \
    MD5_64_STEPS(m)                                                  \
    a = ADD(a, a0), b = ADD(b, b0), c = ADD(c, c0), d = ADD(d, d0); \
  }

// The final chunk of blocks of that length (a multiple of 64), alike in
// every lane.
#define MD5_PADDING_CHUNK(m, length)                  \
  {                                                   \
    uint32_t w[16];                                   \
    padding_words(length, w);                         \
    for (int j = 0; j < 16; ++j) m[j] = SET1(w[j]);   \
    MD5_CHUNK(m)                                      \
  }

// A block's final chunk when its length is a multiple of 64: 0x80, zeros and
// the length in bits.
void padding_words(size_t length, uint32_t* w) {
  memset(w, 0, 64);
  w[0] = 0x80;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  w[14] = static_cast<uint32_t>(bits);
  w[15] = static_cast<uint32_t>(bits >> 32);
}

void store_lanes(const uint32_t* a, const uint32_t* b, const uint32_t* c, const uint32_t* d, uint32_t lanes,
                 unsigned char* out) {
  for (uint32_t k = 0; k < lanes; ++k) {
    const uint32_t v[4] = {a[k], b[k], c[k], d[k]};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) out[16 * k + 4 * i + j] = static_cast<unsigned char>(v[i] >> (8 * j));
  }
}

#define ADD(x, y) _mm512_add_epi32(x, y)
#define SET1(k) _mm512_set1_epi32(static_cast<int>(k))
// The masked forms take a defined source (GCC 12 warns of the others').
#define ROTL(x, s) _mm512_mask_rol_epi32(x, 0xffff, x, s)
#define F(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xca)
#define G(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xe4)
#define H(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x96)
#define I(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x39)
__attribute__((noinline, target("avx512f"))) void md5_x16(const unsigned char* base, size_t stride,
                                                          size_t length, unsigned char* out) {
  __m512i a = SET1(md5_initial[0]), b = SET1(md5_initial[1]), c = SET1(md5_initial[2]), d = SET1(md5_initial[3]);
  __m512i m[16];
  for (size_t at = 0; at < length; at += 64) {
    // Each lane's 64 bytes in one load, then turned so that m[j] holds word
    // j of every lane: 64 shuffles cost less than 16 gathers.
    __m512i r[16], t[16];
    for (int k = 0; k < 16; ++k) r[k] = _mm512_loadu_si512(base + k * stride + at);
    for (int k = 0; k < 16; k += 2) {
      t[k] = _mm512_unpacklo_epi32(r[k], r[k + 1]);
      t[k + 1] = _mm512_unpackhi_epi32(r[k], r[k + 1]);
    }
    // r[4g + q]: in 128-bit part L, word 4L + q of lanes 4g to 4g + 3.
    for (int g = 0; g < 16; g += 4) {
      r[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
      r[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
      r[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
      r[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    for (int q = 0; q < 4; ++q) {
      const __m512i lo = _mm512_shuffle_i32x4(r[q], r[4 + q], 0x44), hi = _mm512_shuffle_i32x4(r[q], r[4 + q], 0xee);
      const __m512i lo2 = _mm512_shuffle_i32x4(r[8 + q], r[12 + q], 0x44),
                    hi2 = _mm512_shuffle_i32x4(r[8 + q], r[12 + q], 0xee);
      m[q] = _mm512_shuffle_i32x4(lo, lo2, 0x88);
      m[4 + q] = _mm512_shuffle_i32x4(lo, lo2, 0xdd);
      m[8 + q] = _mm512_shuffle_i32x4(hi, hi2, 0x88);
      m[12 + q] = _mm512_shuffle_i32x4(hi, hi2, 0xdd);
    }
    MD5_CHUNK(m)
  }
  MD5_PADDING_CHUNK(m, length)
  alignas(64) uint32_t va[16], vb[16], vc[16], vd[16];
  _mm512_store_si512(va, a);
  _mm512_store_si512(vb, b);
  _mm512_store_si512(vc, c);
  _mm512_store_si512(vd, d);
  store_lanes(va, vb, vc, vd, 16, out);
}
#undef ADD
#undef SET1
#undef ROTL
#undef F
#undef G
#undef H
#undef I

#define ADD(x, y) _mm256_add_epi32(x, y)
#define SET1(k) _mm256_set1_epi32(static_cast<int>(k))
#define ROTL(x, s) _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - (s)))
#define F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define G(x, y, z) _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)))
#define H(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
#define I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, SET1(0xffffffffu))))
// The 64-byte chunks at p[0..7] as message words: m[j] holds word j of
// every lane. Each half chunk is loaded per lane and turned (24 shuffles),
// cheaper than a gather per word.
__attribute__((target("avx2"))) inline void turn_words_x8(const unsigned char* const* p, __m256i* m) {
  for (int h = 0; h < 2; ++h) {
    __m256i r[8], t[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[k] + 32 * h));
    for (int k = 0; k < 8; k += 2) {
      t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
      t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
    }
    // r[g + q]: in 128-bit half H, word 8h + 4H + q of lanes g to g + 3.
    for (int g = 0; g < 8; g += 4) {
      r[g] = _mm256_unpacklo_epi64(t[g], t[g + 2]);
      r[g + 1] = _mm256_unpackhi_epi64(t[g], t[g + 2]);
      r[g + 2] = _mm256_unpacklo_epi64(t[g + 1], t[g + 3]);
      r[g + 3] = _mm256_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    for (int q = 0; q < 4; ++q) {
      m[8 * h + q] = _mm256_permute2x128_si256(r[q], r[4 + q], 0x20);
      m[8 * h + 4 + q] = _mm256_permute2x128_si256(r[q], r[4 + q], 0x31);
    }
  }
}

__attribute__((noinline, target("avx2"))) void md5_x8(const unsigned char* base, size_t stride, size_t length,
                                                      unsigned char* out) {
  __m256i a = SET1(md5_initial[0]), b = SET1(md5_initial[1]), c = SET1(md5_initial[2]), d = SET1(md5_initial[3]);
  __m256i m[16];
  for (size_t at = 0; at < length; at += 64) {
    const unsigned char* p[8];
    for (int k = 0; k < 8; ++k) p[k] = base + k * stride + at;
    turn_words_x8(p, m);
    MD5_CHUNK(m)
  }
  MD5_PADDING_CHUNK(m, length)
  alignas(32) uint32_t va[8], vb[8], vc[8], vd[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(va), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(vb), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(vc), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(vd), d);
  store_lanes(va, vb, vc, vd, 8, out);
}

// n blocks into eight running states (a, b, c, d rows of eight), lane k's
// blocks from base + offset[k] on.
__attribute__((noinline, target("avx2"))) void md5_x8_run(const unsigned char* base, const uint32_t* offset,
                                                          size_t n, uint32_t (*state)[8]) {
  const unsigned char* p[8];
  for (int k = 0; k < 8; ++k) p[k] = base + offset[k];
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[0]));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[1]));
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[2]));
  __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[3]));
  __m256i m[16];
  for (size_t i = 0; i < n; ++i) {
    turn_words_x8(p, m);
    MD5_CHUNK(m)
    for (int k = 0; k < 8; ++k) p[k] += 64;
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[0]), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[1]), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[2]), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[3]), d);
}
#undef ADD
#undef SET1
#undef ROTL
#undef F
#undef G
#undef H
#undef I

#define ADD(x, y) ((x) + (y))
#define SET1(k) uint32_t(k)
#define ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// One 64-byte chunk into one running state.
void md5_one(uint32_t* st, const unsigned char* chunk) {
  uint32_t m[16];
  for (int j = 0; j < 16; ++j)
    m[j] = uint32_t(chunk[4 * j]) | uint32_t(chunk[4 * j + 1]) << 8 | uint32_t(chunk[4 * j + 2]) << 16 |
           uint32_t(chunk[4 * j + 3]) << 24;
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  MD5_64_STEPS(m)
  st[0] += a, st[1] += b, st[2] += c, st[3] += d;
}
#undef ADD
#undef SET1
#undef ROTL
#undef F
#undef G
#undef H
#undef I

}  // namespace

uint32_t block_md5_c::best_lanes() {
  static const uint32_t lanes = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 1;
  return lanes;
}

void block_md5_c::digest_blocks(const void* bytes, size_t count, size_t block, unsigned char* out, uint32_t lanes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  lanes = std::min(lanes, best_lanes());
  // Whole chunks only: every lane then ends with the same padding chunk.
  if (block % 64 != 0 || block == 0) lanes = 1;
  size_t i = 0;
  if (lanes == 16)
    for (; i + 16 <= count; i += 16) md5_x16(p + i * block, block, block, out + 16 * i);
  if (lanes >= 8)
    for (; i + 8 <= count; i += 8) md5_x8(p + i * block, block, block, out + 16 * i);
  for (; i < count; ++i) digest(p + i * block, block, out + 16 * i);
}

// ---------------------------------------------------------------- lanes

bool md5_lanes_c::available() { return block_md5_c::best_lanes() >= 8; }

md5_lanes_c::md5_lanes_c() {
  for (uint32_t k = 0; k < lanes; ++k) reset(k);
}

void md5_lanes_c::reset(uint32_t lane) {
  for (int i = 0; i < 4; ++i) _state[i][lane] = md5_initial[i];
}

void md5_lanes_c::blocks(const unsigned char* base, const uint32_t offset[lanes], size_t n) {
  if (!n) return;
  if (available()) {
    md5_x8_run(base, offset, n, _state);
    return;
  }
  for (uint32_t k = 0; k < lanes; ++k) {
    uint32_t st[4] = {_state[0][k], _state[1][k], _state[2][k], _state[3][k]};
    for (size_t i = 0; i < n; ++i) md5_one(st, base + offset[k] + 64 * i);
    for (int i = 0; i < 4; ++i) _state[i][k] = st[i];
  }
}

void md5_lanes_c::finish(uint32_t lane, const unsigned char* tail, uint64_t length, unsigned char out[16]) {
  uint32_t st[4] = {_state[0][lane], _state[1][lane], _state[2][lane], _state[3][lane]};
  // The tail, 0x80, zeros and the length in bits: one chunk, or two when
  // fewer than nine bytes are left after the tail.
  unsigned char last[128] = {};
  const size_t rest = size_t(length % 64);
  memcpy(last, tail, rest);
  last[rest] = 0x80;
  const size_t total = rest < 56 ? 64 : 128;
  const uint64_t bits = length * 8;
  for (int i = 0; i < 8; ++i) last[total - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  md5_one(st, last);
  if (total == 128) md5_one(st, last + 64);
  store_lanes(&st[0], &st[1], &st[2], &st[3], 1, out);
}
