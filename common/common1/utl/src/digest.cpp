// Base64, MD5 folds, whole-file digests, RC4 and unique identifiers.
#include "utl/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/file_prop_access.h"
#include "utl/md5_fold.h"
#include "utl/mmap.h"
#include "utl/sparse_file.h"
#include "utl/stream.h"

// ---------------------------------------------------------------- Base64

namespace {

const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes one group of one to three bytes into four characters.
void b64_group(const unsigned char* in, size_t n, char* out) {
  // Bytes that are not there count as 0. The single byte 77 gives the indexes 19 and 16, so the
  // group is "TQ==".
  unsigned b0 = in[0], b1 = n > 1 ? in[1] : 0, b2 = n > 2 ? in[2] : 0;
  out[0] = b64_alphabet[b0 >> 2];
  out[1] = b64_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
  out[2] = n > 1 ? b64_alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
  out[3] = n > 2 ? b64_alphabet[b2 & 63] : '=';
}

// Any character outside the alphabet counts as 63.
unsigned b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  if (c == '+') return 62;
  // Both '/' and '=' end here; b64_decode tells the padding apart by looking at the character
  // itself.
  return 63;
}

bool b64_keeps(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '=';
}

// Decodes text[0..n) group by group; characters missing at the end count as
// "A". With out null only counts. Returns the number of bytes.
size_t b64_decode(const char* text, size_t n, unsigned char* out) {
  size_t produced = 0;
  for (size_t i = 0; i < n; i += 4) {
    char c[4];
    // Filling with 'A' instead of '=' matters for the size: "TQ==" yields one byte, but a bare
    // "TQ" is read as "TQAA" and yields three.
    for (size_t k = 0; k < 4; ++k) c[k] = i + k < n ? text[i + k] : 'A';
    unsigned v[4];
    for (size_t k = 0; k < 4; ++k) v[k] = b64_value(c[k]);
    unsigned char bytes[3] = {static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
                              static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)),
                              static_cast<unsigned char>(((v[2] & 3) << 6) | v[3])};
    // Counts one byte for the group and one more for each of the last two characters that is not
    // padding; the writes below follow the same tests, so a counting pass and a decoding pass
    // agree.
    size_t count = 1 + (c[2] != '=' ? 1 : 0) + (c[3] != '=' ? 1 : 0);
    if (out) {
      out[produced] = bytes[0];
      size_t at = produced + 1;
      if (c[2] != '=') out[at++] = bytes[1];
      if (c[3] != '=') out[at++] = bytes[2];
    }
    produced += count;
  }
  return produced;
}

}  // namespace

void base64_encode_block(const void* bytes, size_t length, utl_stream_c& out) {
  ZKTR_ENTRY("base64_encode_block");
  // Empty input leaves out untouched, without even an empty text being added.
  if (!bytes || !length) return;
  const auto* in = static_cast<const unsigned char*>(bytes);
  out._add_memory((length + 2) / 3 * 4);
  char line[4 * 64 + 1];
  size_t used = 0;
  for (size_t i = 0; i < length; i += 3) {
    b64_group(in + i, length - i < 3 ? length - i : 3, line + used);
    used += 4;
    // The line holds 256 characters and grows by 4, so it meets this limit exactly and the last
    // byte stays free for the terminator. No line breaks are written.
    if (used == sizeof(line) - 1) {
      line[used] = 0;
      out << line;
      used = 0;
    }
  }
  line[used] = 0;
  out << line;
}

bool base64_c::encode(const char* bytes, size_t length, utl_stream_c& out) {
  ZKTR_ENTRY("base64_c::encode");
  if (!bytes || !length) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  // Staged in a buffer of at most 1 MiB, handed over when fewer than 20 bytes
  // of it remain free.
  const size_t full = (length + 2) / 3 * 4 + (length / 57 + 1) * 2 + 1;
  // The 20 extra bytes keep a short text from reaching the hand-over test in the loop, so it goes
  // to out in one piece.
  const size_t stage_size = full < 1048576 ? full + 20 : 1048576;
  out._add_memory(full);
  std::unique_ptr<char[]> stage(new char[stage_size]);
  size_t used = 0;
  for (size_t i = 0; i < length; i += 3) {
    b64_group(in + i, length - i < 3 ? length - i : 3, stage.get() + used);
    used += 4;
    // True for i = 0, 57, 114 and so on. The first line therefore has one group, 4 characters, and
    // the following full lines have 19 groups, 76 characters.
    if (i % 57 == 0) {
      stage[used++] = '\r';
      stage[used++] = '\n';
    }
    // One round adds at most 6 characters, so 20 free bytes are enough for the next round and the
    // terminator.
    if (stage_size - used < 20) {
      stage[used] = 0;
      out << stage.get();
      used = 0;
    }
  }
  stage[used] = 0;
  out << stage.get();
  return true;
}

void base64_c::encode(utl_stream_c& text) {
  ZKTR_ENTRY("base64_c::encode");
  // The text is copied first because the same stream is source and target. The copy ends at the
  // first zero byte.
  std::string plain(text.c_str());
  text << static_cast<char>(1);
  base64_encode_block(plain.data(), plain.size(), text);
}

void base64_c::decode(utl_stream_c& text) {
  ZKTR_ENTRY("base64_c::decode");
  std::string kept;
  const char* s = text.c_str();
  for (size_t i = 0, n = text.length(); i < n; ++i)
    if (b64_keeps(s[i])) kept += s[i];
  std::string bytes(b64_decode(kept.data(), kept.size(), nullptr), '\0');
  b64_decode(kept.data(), kept.size(), reinterpret_cast<unsigned char*>(bytes.data()));
  text << static_cast<char>(1);
  // Appended as a C string, so decoded data is taken up to its first zero byte.
  text << bytes.c_str();
}

bool base64_c::decode(const utl_stream_c& text, char* out, size_t* length) {
  ZKTR_ENTRY("base64_c::decode");
  if (!length) return false;
  // A counting pass finds the exact size before anything is written. The text is not filtered
  // here, so it must come without line breaks.
  size_t needed = b64_decode(text.c_str(), text.length(), nullptr);
  // With out null, *length is not read and receives the size needed, so a caller can ask first and
  // allocate then. The same happens when the buffer is too small.
  if (!out || *length < needed) {
    ZKTR_PRINT(TR_ERROR, "Base64 decoding needs %zu bytes, the buffer holds %zu\n", needed,
               out ? *length : 0);
    *length = needed;
    return false;
  }
  *length = b64_decode(text.c_str(), text.length(), reinterpret_cast<unsigned char*>(out));
  return true;
}

// ---------------------------------------------------------------- MD5

void md5_digest(const void* bytes, size_t length, unsigned char digest[16]) {
  ZKTR_ENTRY("md5_digest");
  unsigned int size = 16;
  // A null pointer is hashed as empty input, whatever length says.
  static const unsigned char empty = 0;
  EVP_Digest(bytes ? bytes : &empty, bytes ? length : 0, digest, &size, EVP_md5(), nullptr);
}

void md5_digest_text(const void* bytes, size_t length, char out[33]) {
  unsigned char d[16];
  md5_digest(bytes, length, d);
  // Each call writes two digits and a terminator, which the next call overwrites; hence the size
  // of 3 and the 33 bytes of out.
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%2.2x", d[i]);
  out[32] = 0;
}

uint64_t md5_hash64(const void* bytes, size_t length) {
  ZKTR_ENTRY("md5_hash64");
  unsigned char d[16];
  md5_digest(bytes, length, d);
  return md5_fold64(d);
}

uint64_t md5_fold64(const unsigned char digest[16]) {
  uint64_t r = 0;
  // XORs the two halves of the digest, first byte highest: 0x12 in byte 0 and 0x34 in byte 8 give
  // 0x26 on top. Shifting makes the value independent of the machine's byte order.
  for (int i = 0; i < 8; ++i) r = (r << 8) | static_cast<uint8_t>(digest[i] ^ digest[i + 8]);
  return r;
}

uint32_t md5_hash32(const void* bytes, size_t length) {
  ZKTR_ENTRY("md5_hash32");
  unsigned char d[16];
  md5_digest(bytes, length, d);
  uint32_t r = 0;
  // Combines digest bytes 0 to 11 in three groups of four, so the result is not simply half of
  // md5_hash64.
  for (int i = 0; i < 4; ++i) r = (r << 8) | static_cast<uint8_t>(d[i] ^ d[i + 4] ^ d[i + 8]);
  return r;
}

int64_t md5_read_observer_c::read(basic_file_c* file, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  // Goes on after short reads, so fewer bytes than asked for means the end of the file. The digest
  // depends on where chunks end, so a short read must not become a chunk of its own. An error
  // discards what was read before it.
  while (done < size) {
    int64_t n = file->read(p + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool md5_read_observer_c::seek(basic_file_c* file, int64_t offset) { return file->seek(offset); }

namespace {

uint64_t mapped_digest(basic_file_c& file, bool fold64, bool* ok) {
  ZKTR_ENTRY("mapped_digest");
  if (ok) *ok = true;
  mmap_c map;
  // The checks run in this order because each step needs the one before it. The view belongs to
  // the local map, so the hash is taken before returning.
  const void* view = file.is_open() && map.open_for_read(&file) ? map.map_for_read(0, 0) : nullptr;
  if (!view) {
    ZKTR_PRINT(TR_ERROR, "Unable to map file %s for MD5 calculation\n", file.name());
    if (ok) *ok = false;
    return 0;
  }
  const size_t size = static_cast<size_t>(map.size());
  return fold64 ? md5_hash64(view, size) : md5_hash32(view, size);
}

uint64_t mapped_file_digest(const char* path, bool fold64, bool* ok) {
  ZKTR_ENTRY("mapped_file_digest");
  FILE_c file;
  if (!path || !file.open(path, "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to map file %s for MD5 calculation\n", path ? path : "");
    if (ok) *ok = false;
    return 0;
  }
  return mapped_digest(file, fold64, ok);
}

uint64_t fold_of_folds(const std::vector<unsigned char>& folds) { return md5_fold_of_folds(folds); }

void add_fold(std::vector<unsigned char>& folds, const char* bytes, size_t n) {
  md5_add_fold(folds, md5_hash64(bytes, n));
}

}  // namespace

void md5_add_fold(std::vector<unsigned char>& folds, uint64_t fold) {
  // Highest byte first, eight bytes per fold; md5_fold_of_folds relies on this layout to recognise
  // and rebuild a single fold.
  for (int shift = 56; shift >= 0; shift -= 8) folds.push_back(static_cast<unsigned char>(fold >> shift));
}

// One fold as it stands, several folded again from their big-endian bytes.
uint64_t md5_fold_of_folds(const std::vector<unsigned char>& folds) {
  if (folds.empty()) return 0;
  // Returning a lone fold unchanged gives content that fits in one chunk the same value as
  // md5_hash64 over all of it, so the mapped and the chunked way agree.
  if (folds.size() == 8) {
    uint64_t fold = 0;
    for (unsigned char b : folds) fold = (fold << 8) | b;
    return fold;
  }
  return md5_hash64(folds.data(), folds.size());
}

uint64_t basic_file_c::md5_hash64_mapped(bool* ok) {
  ZKTR_ENTRY("basic_file_c::md5_hash64_mapped");
  return mapped_digest(*this, true, ok);
}

// One chunk gives its fold, several the fold of their folds written
// big-endian one after another.
uint64_t basic_file_c::md5_hash64_chunked(bool* ok, md5_read_observer_c* observer) {
  // Reads from the current position, so the caller has to stand at the start of the file. On
  // success ok is not written; callers set it to true beforehand.
  ZKTR_ENTRY("basic_file_c::md5_hash64_chunked");
  md5_read_observer_c own;
  md5_read_observer_c* reader = observer ? observer : &own;
  std::unique_ptr<char[]> chunk(new char[md5_file_chunk]);
  std::vector<unsigned char> folds;
  for (;;) {
    int64_t n = reader->read(this, chunk.get(), md5_file_chunk);
    if (n < 0) {
      ZKTR_PRINT(TR_ERROR, "Read failed during MD5 calculation of %s, error %u\n", name(), _last_error);
      if (ok) *ok = false;
      return 0;
    }
    if (n == 0) break;
    if (observer) {
      // Asked after each read and before the chunk is reported or hashed; a cancelled run returns
      // 0 with ok false, like a failed one.
      if (observer->cancelled()) {
        if (ok) *ok = false;
        return 0;
      }
      observer->bytes_done(static_cast<uint64_t>(n));
    }
    add_fold(folds, chunk.get(), static_cast<size_t>(n));
  }
  return fold_of_folds(folds);
}

uint64_t md5_c::_zk_md_sparse_file_64(basic_file_c* file, bool* ok, size_t chunk_size,
                                      md5_read_observer_c* observer) {
  // Hashes just the ranges the walk reports and starts a new chunk at each range. The result thus
  // depends on chunk_size and on how the ranges are divided, and two digests compare only if both
  // are the same.
  ZKTR_ENTRY("md5_c::_zk_md_sparse_file_64");
  if (ok) *ok = true;
  auto fail = [ok]() -> uint64_t {
    if (ok) *ok = false;
    return 0;
  };
  if (!file || !file->is_open()) return fail();
  if (chunk_size == 0) chunk_size = md5_file_chunk;
  file->flush();
  const int64_t size = file->size();
  sparse_file_c sparse(file);
  if (size < 0 || !sparse.start_walk(true, 0, size)) return fail();
  md5_read_observer_c own;
  md5_read_observer_c* reader = observer ? observer : &own;
  std::unique_ptr<char[]> chunk(new char[chunk_size]);
  std::vector<unsigned char> folds;
  sparse_file_c::range_s range;
  for (;;) {
    // get_next_block returns false both at the end and on failure. Clearing the error first
    // ensures that a value found afterwards comes from this query.
    plat::set_last_error(0);
    if (!sparse.get_next_block(&range)) {
      // A failed range query ends the walk as well: that is no digest.
      if (plat::last_error() != 0) return fail();
      break;
    }
    for (int64_t done = 0; done < range.length;) {
      // A range of 10 bytes with chunk_size 4 is read as 4, 4 and 2 and adds three folds.
      const size_t want = static_cast<size_t>(std::min<int64_t>(range.length - done, static_cast<int64_t>(chunk_size)));
      // A failed seek is turned into -1, so it takes the same way out as a failed read.
      int64_t n = reader->seek(file, range.offset + done) ? reader->read(file, chunk.get(), want) : -1;
      if (n < 0) {
        ZKTR_PRINT(TR_ERROR, "Cannot read sparse file %s, during MD5 calculation", file->name());
        return fail();
      }
      if (n == 0) break;  // the file shrank under the walk
      if (observer) {
        if (observer->cancelled()) return fail();
        observer->bytes_done(static_cast<uint64_t>(n));
      }
      add_fold(folds, chunk.get(), static_cast<size_t>(n));
      done += n;
    }
  }
  return fold_of_folds(folds);
}

uint64_t basic_file_c::md5_hash64(bool map_allowed, bool* ok, md5_read_observer_c* observer) {
  ZKTR_ENTRY("basic_file_c::md5_hash64");
  if (ok) *ok = true;
  file_prop_access_c access;
  file_prop_data_s props;
  if (!is_open() || !access.load_file_properties_from_disk(this, &props)) {
    if (ok) *ok = false;
    return 0;
  }
  // Up to one chunk the mapping can be used, since a single chunk gives the same fold either way.
  if (map_allowed && props.size <= md5_file_chunk) return md5_hash64_mapped(ok);
  // The chunked reader does not rewind, so it is done here, through the observer if there is one,
  // as its reads are.
  if (!(observer ? observer->seek(this, 0) : seek(0))) {
    if (ok) *ok = false;
    return 0;
  }
  return md5_hash64_chunked(ok, observer);
}

uint64_t md5_hash64_file(const char* path, bool* ok, md5_read_observer_c* observer) {
  ZKTR_ENTRY("md5_hash64_file");
  if (!path || !*path) return 0;
  if (ok) *ok = true;
  uint64_t size = 0;
  if (!file_manipulation_n::if_exists(path, &size)) {
    if (ok) *ok = false;
    return 0;
  }
  // Files of up to one chunk are mapped without the observer, which therefore gets neither
  // file_begins nor progress for them.
  if (size <= md5_file_chunk) return md5_hash_mapped_file(path, true, ok);
  FILE_c file;
  if (!file.open(path, "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s for MD5 calculation, error %u\n", path, file.last_error());
    if (ok) *ok = false;
    return 0;
  }
  if (observer) observer->file_begins(path);
  return file.md5_hash64_chunked(ok, observer);
}

// Reads from the descriptor's current position and neither rewinds nor closes it. The buffer must
// hold md5_file_chunk bytes.
uint64_t md5_hash64_fd(int fd, char* buffer, bool* ok, md5_read_observer_c* observer) {
  ZKTR_ENTRY("md5_hash64_fd");
  if (ok) *ok = true;
  auto fail = [ok]() -> uint64_t {
    if (ok) *ok = false;
    return 0;
  };
  std::vector<unsigned char> folds;
  for (;;) {
    size_t got = 0;
    // Pipes and sockets may deliver less than asked for, so the chunk is filled up before hashing;
    // otherwise the same content could give different digests.
    while (got < md5_file_chunk) {
      const ssize_t n = ::read(fd, buffer + got, md5_file_chunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) break;
    if (observer) {
      if (observer->cancelled()) return fail();
      observer->bytes_done(got);
    }
    add_fold(folds, buffer, got);
    // A chunk that is not full was ended by the end of the input, so no further read is needed.
    if (got < md5_file_chunk) break;
  }
  return fold_of_folds(folds);
}

uint64_t md5_hash_mapped_file(const char* path, bool fold64, bool* ok) {
  ZKTR_ENTRY("md5_hash_mapped_file");
  return mapped_file_digest(path, fold64, ok);
}

// Without an ok result, a failure shows just as 0.
uint64_t md5_hash64_mapped_file(const char* path) { return md5_hash_mapped_file(path, true); }

uint32_t md5_hash32_mapped_file(const char* path) {
  return static_cast<uint32_t>(md5_hash_mapped_file(path, false));
}

// ---------------------------------------------------------------- unique ids

namespace {
// cs guards last, the identifier given out most recently; 0 means not seeded yet.
struct unique_id_state_s {
  mtk_crit_section_c cs;
  uint64_t last = 0;
};
unique_id_state_s& unique_id_state() {
  static auto* state = new unique_id_state_s;  // lives until the process ends
  return *state;
}
}  // namespace

// The first call seeds the counter from process, host, user and clocks; later calls count up from
// there under the lock, so callers in different threads get different 64-bit values.
void utl_n::generate_unique_id(uint32_t* id32, uint64_t* id64) {
  ZKTR_ENTRY("utl_n::generate_unique_id");
  unique_id_state_s& s = unique_id_state();
  mtk_lock_c lock(&s.cs);
  if (s.last == 0) {
    struct seed_s {
      uint32_t pid;
      char computer[256];
      char user[256];
      uint64_t counter;
      int64_t ticks;
    } seed;
    // The hash covers the whole struct, including padding and the unused ends of the names, so all
    // of it needs a defined value. The zeros also terminate both names.
    memset(&seed, 0, sizeof(seed));
    seed.pid = plat::current_process_id();
    gethostname(seed.computer, sizeof(seed.computer) - 1);
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found)
      strncpy(seed.user, found->pw_name, sizeof(seed.user) - 1);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    seed.counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    seed.ticks = static_cast<int64_t>(clock());
    s.last = md5_hash64(&seed, sizeof(seed));
  }
  // Skips 0, which would cause a new seeding, and values whose low 32 bits are all ones: after
  // 0x1FFFFFFFE comes 0x200000000.
  do {
    ++s.last;
  } while (s.last == 0 || s.last == ~uint64_t{0} || (s.last & 0xFFFFFFFFu) == 0xFFFFFFFFu);
  // Both results come from the same step, so id32 is the low half of id64.
  if (id32) *id32 = static_cast<uint32_t>(s.last);
  if (id64) *id64 = s.last;
}

uint32_t utl_n::generate_unique_id32() {
  uint32_t id = 0;
  generate_unique_id(&id, nullptr);
  return id;
}

uint64_t utl_n::generate_unique_id64() {
  uint64_t id = 0;
  generate_unique_id(nullptr, &id);
  return id;
}

// ---------------------------------------------------------------- RC4

void RC4_set_key(rc4_state_s* state, const unsigned char* key) {
  state->x = 0;
  state->y = 0;
  for (int i = 0; i < 256; ++i) state->data[i] = i;
  int j = 0;
  for (int i = 0; i < 256; ++i) {
    // Uses exactly 16 key bytes over and over, so key must point to at least that many.
    j = (j + state->data[i] + key[i % 16]) & 255;
    int32_t t = state->data[i];
    state->data[i] = state->data[j];
    state->data[j] = t;
  }
}

// Goes on from the position kept in state, so blocks passed one after another give the same bytes
// as a single call. Each input byte is read before its output is written, so in and out may be the
// same buffer.
void RC4(rc4_state_s* state, size_t length, const unsigned char* in, unsigned char* out) {
  int x = state->x, y = state->y;
  int32_t* d = state->data;
  for (size_t k = 0; k < length; ++k) {
    x = (x + 1) & 255;
    y = (y + d[x]) & 255;
    int32_t t = d[x];
    d[x] = d[y];
    d[y] = t;
    out[k] = static_cast<unsigned char>(in[k] ^ d[(d[x] + d[y]) & 255]);
  }
  state->x = x;
  state->y = y;
}

namespace {
// The key used until the configuration names another one.
const char default_rc4_key[rc4_key_size + 1] = "haengine/stored-value";

// cs guards key. The constructor installs the default, so there is a key before any configuration
// is read.
struct rc4_key_holder_s {
  mtk_crit_section_c cs;
  unsigned char key[rc4_key_size];
  rc4_key_holder_s() { memcpy(key, default_rc4_key, rc4_key_size); }
};
rc4_key_holder_s& rc4_key_holder() {
  static auto* holder = new rc4_key_holder_s;  // lives until the process ends
  return *holder;
}

void rc4_keyed_state(rc4_state_s* state) {
  unsigned char key[rc4_key_size];
  // Works on a copy, so the lock is not held while the state is set up. Each operation starts the
  // key stream from the beginning, which is why running it twice under one key restores the data.
  rc4_installation_key(key);
  RC4_set_key(state, key);
}
}  // namespace

void rc4_set_installation_key(const char* value) {
  ZKTR_ENTRY("rc4_set_installation_key");
  rc4_key_holder_s& h = rc4_key_holder();
  mtk_lock_c lock(&h.cs);
  // A null or empty value brings the default key back.
  if (!value || !*value) {
    memcpy(h.key, default_rc4_key, rc4_key_size);
    return;
  }
  // Clears what a longer earlier key would leave behind a shorter new one; a value that is too
  // long is cut.
  memset(h.key, 0, rc4_key_size);
  size_t n = strlen(value);
  memcpy(h.key, value, n < rc4_key_size ? n : rc4_key_size);
}

void rc4_installation_key(unsigned char key[rc4_key_size]) {
  rc4_key_holder_s& h = rc4_key_holder();
  mtk_lock_c lock(&h.cs);
  memcpy(key, h.key, rc4_key_size);
}

uint32_t rc4_stream_crypto(size_t length, const void* in, void* out) {
  ZKTR_ENTRY("rc4_stream_crypto");
  if (!in || !out) return 0xFFFFFFFFu;
  rc4_state_s state;
  rc4_keyed_state(&state);
  RC4(&state, length, static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out));
  return 0;
}

uint32_t rc4_file_crypto(const char* in_path, const char* out_path) {
  ZKTR_ENTRY("rc4_file_crypto");
  // A null path becomes "", which fopen refuses, so it ends in the normal error branch.
  FILE* in = fopen(in_path ? in_path : "", "rb");
  if (!in) {
    // errno is saved first, because the calls that print the message may change it.
    int e = errno;
    fprintf(stderr, "Fail open file %s, %s(%d)\n", in_path ? in_path : "", strerror(e), e);
    return 0xFFFFFFFFu;
  }
  // This mode empties an existing file at once, so both paths must not name the same file.
  FILE* out = fopen(out_path ? out_path : "", "w+b");
  if (!out) {
    int e = errno;
    fprintf(stderr, "Fail open file %s, %s(%d)\n", out_path ? out_path : "", strerror(e), e);
    fclose(in);
    return 0xFFFFFFFFu;
  }
  // One state serves all blocks, so the key stream runs through the file without restarting every
  // 512 bytes.
  rc4_state_s state;
  rc4_keyed_state(&state);
  unsigned char block[512];
  uint32_t result = 0;
  for (;;) {
    size_t n = fread(block, 1, sizeof(block), in);
    if (n == 0) {
      // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
      if (ferror(in)) {
        int e = errno;
        fprintf(stderr, "Fail read file %s, %s(%d)\n", in_path, strerror(e), e);
        result = 0xFFFFFFFFu;
      }
      break;
    }
    RC4(&state, n, block, block);
    if (fwrite(block, 1, n, out) != n) {
      int e = errno;
      fprintf(stderr, "Fail write to file %s, %s(%d)\n", out_path, strerror(e), e);
      result = 0xFFFFFFFFu;
      break;
    }
  }
  // Buffered data may reach the disk only on closing, so a write error can first appear here.
  // fclose runs in any case; the second test just avoids a second message.
  if (fclose(out) != 0 && result == 0) {
    int e = errno;
    fprintf(stderr, "Fail write to file %s, %s(%d)\n", out_path, strerror(e), e);
    result = 0xFFFFFFFFu;
  }
  fclose(in);
  return result;
}

bool encrypt_rc4_base64(const utl_stream_c& source, utl_stream_c& target) {
  ZKTR_ENTRY("encrypt_rc4_base64");
  size_t n = source.length();
  // At least one element keeps data() from being null for an empty source, which rc4_stream_crypto
  // would refuse.
  std::vector<unsigned char> bytes(n ? n : 1);
  rc4_stream_crypto(n, source.c_str(), bytes.data());
  base64_encode_block(bytes.data(), n, target);
  return true;
}

bool decrypt_base64_rc4(const utl_stream_c& source, utl_stream_c& target) {
  ZKTR_ENTRY("decrypt_base64_rc4");
  size_t n = base64_c::decoded_size_max(source.length());
  // The extra byte holds the terminator set below; decode lowers n from the upper bound to the
  // real count.
  std::vector<char> bytes(n + 1);
  if (!base64_c::decode(source, bytes.data(), &n)) return false;
  rc4_stream_crypto(n, bytes.data(), bytes.data());
  bytes[n] = 0;
  target << static_cast<char>(1);
  // Added as a C string, so the plain text must not contain zero bytes.
  target << bytes.data();
  return true;
}
