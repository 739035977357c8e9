// The engine's calls of zlib: one-shot compression and decompression of a
// buffer in the zlib stream format, gzip compression of a whole file, and the
// decoding of one chunk of a package held in memory.
//
//   uint64_t n = sizeof out;
//   if (zlib_c::compress(in, in_len, out, &n)) ... n compressed bytes ...;
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/stream.h"

class FILE_c;
class long_proc_c;

class zlib_c {
 public:
  // Chunk word of a package: bit 31 compressed, bit 30 last, bits 0-29 length.
  static constexpr uint32_t chunk_compressed = 0x80000000u;
  static constexpr uint32_t chunk_last = 0x40000000u;
  static constexpr uint32_t chunk_length_mask = 0x3FFFFFFFu;

  zlib_c() = default;
  zlib_c(const zlib_c&) = delete;
  zlib_c& operator=(const zlib_c&) = delete;
  virtual ~zlib_c();

  // gzip of a file; an empty destination receives the source path, and ".gz"
  // is added unless the name already ends so. The destination holds the name used.
  bool compress(const char* source_path, utl_stream_c* destination);
  bool compress(FILE_c* source, utl_stream_c* destination);
  // destination_length: in the room, out the bytes produced.
  static bool compress(const void* source, uint64_t source_length, void* destination, uint64_t* destination_length);
  // short_of_room (may be null): a failure only for want of room sets it and
  // is left untraced, so that a caller may grow its room and try again.
  static bool uncompress(const void* source, uint64_t source_length, void* destination,
                         uint64_t* destination_length, bool* short_of_room = nullptr);
  // Decodes the chunk at the start of chunk. available: in the bytes held, out
  // the bytes the chunk took. A stored chunk's data stays in place (4 bytes in)
  // and *output_length is its length; a compressed one is inflated into output.
  static bool uncompress_chunk(const char* chunk, uint64_t* available, char* output, uint64_t* output_length,
                               bool* compressed, bool* last);

  int32_t strategy = 0;
  int32_t level = -1;
  // Not owned: told the source's name, asked before each block of the gzip
  // compression whether to stop, given the bytes read.
  long_proc_c* progress = nullptr;
};
