/*
 * Compresses whole buffers and files and unpacks buffers, in zlib or gzip form. The buffer calls
 * go to a libdeflate object owned by the calling thread, while file compression streams through
 * zlib's gz functions into a .gz file. uncompress_chunk reads the four-byte word in front of a
 * chunk and hands the rest to the buffer uncompress when its compressed flag is set. Lengths
 * travel through in-out pointers: room on entry, actual size on success. The file calls use level,
 * strategy and progress, so these must be set beforehand; the buffer calls ignore them.
 */
#include "transport/zlib_wrap.h"

#include <libdeflate.h>
#include <zlib.h>

#include <string>

#include "platform/last_error.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/system_text.h"
#include "utl/byte_order.h"
#include "utl/file.h"
#include "utl/long_proc.h"

namespace {

// The gzip stream is closed on every way out.
struct gz_closer_s {
  gzFile gz = nullptr;
  ~gz_closer_s() {
    if (gz) gzclose(gz);
  }
};
// Whole buffers go through libdeflate: the same zlib format as zlib at the
// same level, several times faster. Its state is costly to make, so each
// thread keeps one compressor and one decompressor until it ends.
constexpr int deflate_level = 6;

struct deflate_state_s {
  libdeflate_compressor* compressor = nullptr;
  libdeflate_decompressor* decompressor = nullptr;
  ~deflate_state_s() {
    // libdeflate accepts null here, so a thread that used just one of the two needs no test.
    libdeflate_free_compressor(compressor);
    libdeflate_free_decompressor(decompressor);
  }
};

thread_local deflate_state_s t_deflate;

libdeflate_compressor* thread_compressor() {
  // A failed allocation leaves the pointer null, so the caller sees null and the next call on this
  // thread tries again.
  if (!t_deflate.compressor) t_deflate.compressor = libdeflate_alloc_compressor(deflate_level);
  return t_deflate.compressor;
}

libdeflate_decompressor* thread_decompressor() {
  if (!t_deflate.decompressor) t_deflate.decompressor = libdeflate_alloc_decompressor();
  return t_deflate.decompressor;
}
}  // namespace

zlib_c::~zlib_c() = default;

// *destination_length holds the room on entry and the packed size on success; a failure leaves it
// unchanged. The level is deflate_level, whatever the object's level says.
bool zlib_c::compress(const void* source, uint64_t source_length, void* destination, uint64_t* destination_length) {
  ZKTR_ENTRY("zlib_c::compress");
  int err = Z_BUF_ERROR;
  if (libdeflate_compressor* c = thread_compressor()) {
    const size_t n = libdeflate_zlib_compress(c, source, static_cast<size_t>(source_length), destination,
                                              static_cast<size_t>(*destination_length));
    // 0: the result did not fit the room.
    if (n != 0) {
      *destination_length = n;
      return true;
    }
  } else {
    err = Z_MEM_ERROR;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to compress buffer, err=%d\n", err);
  return false;
}

// A caller that passes short_of_room can tell a small buffer from a bad stream and retry with more
// room; that case returns without a trace line. The flag is not written on success or when no
// decompressor could be made, so it must be set to false before the call.
bool zlib_c::uncompress(const void* source, uint64_t source_length, void* destination,
                        uint64_t* destination_length, bool* short_of_room) {
  ZKTR_ENTRY("zlib_c::uncompress");
  int err = Z_MEM_ERROR;
  if (libdeflate_decompressor* d = thread_decompressor()) {
    size_t in = 0;
    // Taking the actual size lets the output be shorter than the room. With a null pointer here
    // libdeflate would demand that the data fill the room exactly.
    size_t out = 0;
    // Bytes after the end of the stream are ignored, as zlib's uncompress does.
    const libdeflate_result r = libdeflate_zlib_decompress_ex(d, source, static_cast<size_t>(source_length),
                                                              destination, static_cast<size_t>(*destination_length),
                                                              &in, &out);
    if (r == LIBDEFLATE_SUCCESS) {
      *destination_length = out;
      return true;
    }
    // zlib's codes: -5 when the output did not fit, -3 for a bad or cut stream.
    err = r == LIBDEFLATE_INSUFFICIENT_SPACE ? Z_BUF_ERROR : Z_DATA_ERROR;
    if (short_of_room) {
      *short_of_room = err == Z_BUF_ERROR;
      if (*short_of_room) return false;
    }
  }
  ZKTR_PRINT(TR_ERROR, "Unable to decompress buffer, err=%d\n", err);
  return false;
}

bool zlib_c::compress(const char* source_path, utl_stream_c* destination) {
  ZKTR_ENTRY("zlib_c::compress");
  FILE_c source;
  if (!source_path || !source.open(source_path, "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s for %s, err=%s\n", source_path ? source_path : "Undefined",
               "compression", system_text(plat::last_error()).c_str());
    return false;
  }
  return compress(&source, destination);
}

bool zlib_c::compress(FILE_c* source, utl_stream_c* destination) {
  ZKTR_ENTRY("zlib_c::compress");
  // An empty destination takes the source's name, and the finished name is left in the stream for
  // the caller: "a.log" becomes "a.log.gz".
  if (destination && !destination->is_not_empty()) *destination << source->name();
  if (progress) progress->start_item(source->name());
  if (!destination || !destination->is_not_empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to compress file %s, err=%s\n", source->name(), "No destinatioon file_name");
    return false;
  }
  if (!destination->ends_with(".gz", false)) *destination << ".gz";
  std::string mode = "wb";
  // gzopen takes the tuning from its mode string: level 6 with strategy 1 gives "wb6f". A level
  // outside 0 to 9 adds no digit, which leaves zlib's default.
  if (level >= 0 && level <= 9) mode += char('0' + level);
  if (strategy == 1) mode += 'f';
  if (strategy == 2) mode += 'h';
  std::string host;
  gz_closer_s out;
  if (plat::map_engine_path(destination->c_str(), &host)) out.gz = gzopen(host.c_str(), mode.c_str());
  if (!out.gz) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file %s for %s, err=%s\n", destination->c_str(),
               "compression", system_text(plat::last_error()).c_str());
    return false;
  }
  char buffer[16384];
  for (;;) {
    const int64_t n = source->read(buffer, sizeof buffer);
    if (n < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to read file %s for %s, err=%s\n", source->name(), "compression",
                 system_text(source->last_error()).c_str());
      return false;
    }
    if (n == 0) {
      // gzclose flushes the last compressed bytes, so a full disk may show up only here. The
      // destructor would drop that result, hence the explicit close; clearing the pointer prevents
      // a second one.
      const int err = gzclose(out.gz);
      out.gz = nullptr;
      if (err != Z_OK) {
        ZKTR_PRINT(TR_ERROR, "Unable to write to file %s for %s, err=%s\n", destination->c_str(), "compression",
                   system_text(plat::last_error()).c_str());
        return false;
      }
      return true;
    }
    if (progress) {
      if (progress->is_stopped()) {
        ZKTR_PRINT(TR_WARNING, "compression of file %s is interrupted\n", source->name());
        return false;
      }
      progress->set_progress(uint64_t(n), true);
    }
    // n is above zero at this point, so the 0 that gzwrite returns on error also counts as a
    // mismatch.
    if (gzwrite(out.gz, buffer, static_cast<unsigned>(n)) != n) {
      ZKTR_PRINT(TR_ERROR, "Unable to write to file %s for %s, err=%s\n", destination->c_str(), "compression",
                 system_text(plat::last_error()).c_str());
      return false;
    }
  }
}

// On entry *available is the number of bytes at chunk, on return the size of this chunk with its
// word, by which the caller can advance: a length of 100 needs 104 bytes and returns 104. With
// nothing available the call succeeds with zero output and leaves both flags unset.
bool zlib_c::uncompress_chunk(const char* chunk, uint64_t* available, char* output, uint64_t* output_length,
                              bool* compressed, bool* last) {
  ZKTR_ENTRY("zlib_c::uncompress_chunk");
  if (!chunk || !output || !available || !output_length) return false;
  if (*available == 0) {
    *output_length = 0;
    return true;
  }
  if (*available < 4) {
    ZKTR_PRINT(TR_ERROR, "Unable to decompress too short buffer=%u\n", static_cast<unsigned>(*available));
    return false;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(chunk);
  const uint32_t word = be_n::get32(b);
  *compressed = (word & chunk_compressed) != 0;
  *last = (word & chunk_last) != 0;
  const uint64_t length = word & chunk_length_mask;
  if (*available < length + 4) {
    ZKTR_PRINT(TR_ERROR, "Unable to decompress buffer, obtained len=%u is smaller then expected=%u\n",
               static_cast<unsigned>(*available), static_cast<unsigned>(length + 4));
    return false;
  }
  *available = length + 4;
  // Raw data is not copied: output stays untouched, and a false *compressed tells the caller to
  // take the bytes from chunk + 4.
  if (*compressed) return uncompress(chunk + 4, length, output, output_length);
  *output_length = length;
  return true;
}
