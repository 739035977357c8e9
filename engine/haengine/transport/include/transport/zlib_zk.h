// Packages: compressed copies of files in the engine's own format.
//
// Header (8 bytes): magic "ZKGZ" (file package) or "ZKDZ" (directory stream),
// chunk length u32 big-endian. Then chunks: a u32 big-endian word (bit 31 the
// data is one zlib stream, bit 30 last chunk, bits 0-29 data length) and the
// data. A directory package is a file package whose content is a directory
// stream: records 'F' (name, size, contents), 'D' (relative path) and 'E'.
//
//   zlib_zk_c zk(nullptr);  // or a long_proc_c that may stop it
//   utl_stream_c out;
//   if (zk.compress("C:/data/x.db", &out)) ... out is "C:/data/x.db.zkgz" ...;
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transport/zlib_wrap.h"
#include "utl/stream.h"

class FILE_c;
class long_proc_c;

class zlib_zk_c {
 public:
  static constexpr uint32_t header_size = 8;
  // Largest chunk length a reader accepts from a header; its buffers may grow
  // to three to four times that, as far as the chunks present need.
  static constexpr uint32_t max_chunk_length = 16u << 20;

  // progress (not owned, may be null): told each file, asked between chunks
  // whether to stop, given the bytes done (the source's while compressing,
  // the output's while decompressing).
  explicit zlib_zk_c(long_proc_c* progress = nullptr);
  zlib_zk_c(const zlib_zk_c&) = delete;
  zlib_zk_c& operator=(const zlib_zk_c&) = delete;
  virtual ~zlib_zk_c();

  bool compress(const char* source_path, utl_stream_c* destination);
  bool uncompress(const char* package_path, utl_stream_c* destination);
  bool compress_dir(const char* directory, const char* package_path);
  // Into an existing directory; no name from the package may leave it.
  bool uncompress_dir(const char* package_path, const char* directory);
  bool skip_packets(FILE_c* package, uint64_t count, bool* last, uint64_t* bytes);
  // size: the chunk's bytes with its word.
  bool get_next_compressed_cnunk(char* buffer, uint64_t* size, bool* last, bool* compressed);

  bool _write_header(FILE_c* file, bool directory);
  bool _read_header(FILE_c* file, bool* directory);
  bool _write_header(char* buffer, bool directory);
  bool _read_header(const char* buffer, bool* directory);

  uint32_t chunk_length() const { return _chunk_length; }
  void set_source(FILE_c* source) { _source = source; }

 protected:
  bool _compress_file(FILE_c* destination, FILE_c* source, char* source_buffer, char* compression_buffer);
  // Buffers grow with the chunks the package really holds: an input chunk no
  // longer than the bytes left, an output no larger than the chunk inflates to.
  bool _uncompress_file(FILE_c* destination, FILE_c* package, std::vector<char>* output, std::vector<char>* input);
  bool _compress_dir(FILE_c* destination, std::string* path);
  bool _uncompress_dir(FILE_c* package, std::string* path, char* copy_buffer, uint64_t copy_length, bool chunked,
                       size_t root_length);
  bool _parse_header(const unsigned char* header, const char* name, bool* directory);
  uint64_t _output_capacity() const { return uint64_t(_chunk_length) * 3; }
  uint64_t _input_capacity() const { return uint64_t(_chunk_length) * 36 / 10 + 16; }
  uint64_t _compression_capacity() const { return uint64_t(_chunk_length) * 12 / 10 + 16; }

  zlib_c _zlib;
  long_proc_c* _progress;
  FILE_c* _source = nullptr;
  uint32_t _chunk_length = 0;
};
