/*
 * Packs a file, or the regular files of one directory, into a chunked package and unpacks it
 * again. A package is a header with a magic and the chunk length, then chunks: a four-byte word of
 * length and two flags, followed by raw or zlib data. A directory is first written to a temporary
 * stream of records, which is then packed like an ordinary file. _chunk_length is shared state:
 * compression sets it from the configuration, reading a header replaces it, and buffers and limits
 * follow it. To read single chunks, call skip_packets first, as it sets the _source that
 * get_next_compressed_cnunk reads.
 */
#include "transport/zlib_zk.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/system_text.h"
#include "utl/basic_file.h"
#include "utl/byte_order.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/long_proc.h"
#include "utl/path.h"

namespace {

std::string last_text() { return system_text(plat::last_error()); }

using be_n::get32;
using be_n::get64;
using be_n::put32;
using be_n::put64;

// A short read counts as a failure, so callers get the full n bytes or false. Zero bytes succeed
// without touching the file, which lets empty chunks and empty files pass through the same code.
bool read_exact(FILE_c* f, void* buffer, uint64_t n) { return n == 0 || f->read(buffer, n) == int64_t(n); }
bool write_exact(FILE_c* f, const void* buffer, uint64_t n) { return n == 0 || f->write(buffer, n) == int64_t(n); }

bool is_directory(const char* path) {
  if (!path || !*path) return false;
  file_prop_access_c access;
  file_prop_data_s props;
  return access.load_file_properties_from_disk(path, &props, nullptr) && props.mode.is_dir();
}

std::string normalised(const char* path) {
  // The vector starts zero-filled, and the extra byte leaves room for the terminator after a path
  // of max_path characters.
  std::vector<char> out(path_n::max_path + 1);
  path_n::standard_dir_path(path, out.data(), out.size(), false);
  return out.data();
}

// A name inside the directory being unpacked: no separator, drive or
// climbing component.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

// A relative path below the package root, with '/' between plain names.
bool is_relative_path(const std::string& path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Empty components fail as well, so "/a", "a//b" and "a/" are refused, while "a/b" passes. For
    // the last component slash is npos and the huge count is cut at the end of the string.
    if (!is_plain_name(path.substr(start, slash - start))) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A length-prefixed NUL-terminated text of the directory stream.
bool read_package_text(FILE_c* f, std::string* out) {
  unsigned char len[4];
  if (!read_exact(f, len, 4)) return false;
  const uint32_t n = get32(len);
  // The length counts the terminating NUL, so an empty text has length 1 and "ab" has 3. The limit
  // is checked before the string is allocated.
  if (n < 1 || n > path_n::max_path) return false;
  std::string text(n, '\0');
  if (!read_exact(f, text.data(), n)) return false;
  // The first NUL must be the last byte. A missing one gives npos and is refused, as is a text
  // with a NUL in the middle, which C string functions would cut short.
  if (text.find('\0') != n - 1) return false;
  text.resize(n - 1);
  *out = text;
  return true;
}

struct file_item_s {
  std::string name;
  uint64_t size;
};

}  // namespace

// progress may be null: each use tests it, and without it there are neither progress reports nor
// stop checks.
zlib_zk_c::zlib_zk_c(long_proc_c* progress) : _progress(progress) {}
zlib_zk_c::~zlib_zk_c() = default;

// Bytes 0 to 3 hold the magic and bytes 4 to 7 the chunk length, so _chunk_length must be set
// before this is called. "ZKDZ" marks a stream of directory records, "ZKGZ" a plain sequence of
// chunks.
bool zlib_zk_c::_write_header(char* buffer, bool directory) {
  std::memcpy(buffer, directory ? "ZKDZ" : "ZKGZ", 4);
  put32(reinterpret_cast<unsigned char*>(buffer) + 4, _chunk_length);
  return true;
}

// Stores the chunk length in the object besides reporting the kind, so later reads use the
// package's own value and not the configured one. The magic is matched without regard to case.
bool zlib_zk_c::_parse_header(const unsigned char* header, const char* name, bool* directory) {
  ZKTR_ENTRY("zlib_zk_c::_parse_header");
  _chunk_length = get32(header + 4);
  const char* magic = reinterpret_cast<const char*>(header);
  if (::strncasecmp(magic, "ZKGZ", 4) == 0) {
    *directory = false;
  } else if (::strncasecmp(magic, "ZKDZ", 4) == 0) {
    *directory = true;
  } else {
    ZKTR_PRINT(TR_ERROR, "File %s doesn't begin from expected header %s\n", name, "ZKGZ");
    return false;
  }
  // The reader sizes its buffers from the chunk length.
  if (_chunk_length == 0 || _chunk_length > max_chunk_length) {
    ZKTR_PRINT(TR_ERROR, "File %s has an unacceptable chunk length %u\n", name, _chunk_length);
    return false;
  }
  return true;
}

// No size comes with the pointer: the caller must supply at least the 8 bytes that _parse_header
// reads.
bool zlib_zk_c::_read_header(const char* buffer, bool* directory) {
  return buffer && _parse_header(reinterpret_cast<const unsigned char*>(buffer), "buffer", directory);
}

bool zlib_zk_c::_write_header(FILE_c* file, bool directory) {
  ZKTR_ENTRY("zlib_zk_c::_write_header");
  char header[header_size];
  _write_header(header, directory);
  if (!file->seek(0) || !write_exact(file, header, header_size)) {
    ZKTR_PRINT(TR_ERROR, "Unable to write header to file %s, err=%s\n", file->name(), last_text().c_str());
    return false;
  }
  return true;
}

// On success the file stands just behind the header, at the first chunk word or directory record,
// and callers read on from there. A refused header puts it back to the start.
bool zlib_zk_c::_read_header(FILE_c* file, bool* directory) {
  ZKTR_ENTRY("zlib_zk_c::_read_header");
  unsigned char header[header_size];
  if (!file->seek(0) || !read_exact(file, header, header_size)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read header from file %s, err=%s\n", file->name(), last_text().c_str());
    return false;
  }
  if (!_parse_header(header, file->name(), directory)) {
    file->seek(0);
    return false;
  }
  return true;
}

bool zlib_zk_c::compress(const char* source_path, utl_stream_c* destination) {
  ZKTR_ENTRY("zlib_zk_c::compress");
  FILE_c source;
  if (!source_path || !*source_path || !source.open(source_path, "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s for %s, err=%s\n", source_path ? source_path : "Undefined",
               "compression", last_text().c_str());
    return false;
  }
  // The name used is handed back through destination: an empty one given "a.log" ends up as
  // "a.log.zkgz".
  if (destination && !destination->is_not_empty()) *destination << source_path;
  if (!destination || !destination->is_not_empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file for %s, err=%s\n", "compression", "No file_name");
    return false;
  }
  if (_progress) _progress->start_item(source_path);
  if (!destination->ends_with(".zkgz", false)) *destination << ".zkgz";
  FILE_c dest;
  if (!dest.open(destination->c_str(), "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file %s for %s, err=%s\n", destination->c_str(), "compression",
               last_text().c_str());
    return false;
  }
  const int configured = basic_file_c::chunk_length();
  // A configured length that is zero, negative or above max_chunk_length falls back to 65536;
  // _parse_header would refuse a package written with such a value.
  _chunk_length = configured > 0 && uint32_t(configured) <= max_chunk_length ? uint32_t(configured) : 65536;
  if (!_write_header(&dest, false)) return false;
  std::vector<char> source_buffer(_chunk_length + 4), compression_buffer(_compression_capacity());
  return _compress_file(&dest, &source, source_buffer.data(), compression_buffer.data());
}

// Writes chunks from the source's current position until a read returns less than _chunk_length,
// which is taken as the end. Both buffers keep their first 4 bytes free for the chunk word, so
// word and data go out in one write from whichever buffer is chosen.
bool zlib_zk_c::_compress_file(FILE_c* destination, FILE_c* source, char* source_buffer, char* compression_buffer) {
  ZKTR_ENTRY("zlib_zk_c::_compress_file");
  for (;;) {
    const int64_t n = source->read(source_buffer + 4, _chunk_length);
    if (n < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to read source file %s for %s, err=%s\n", source->name(), "compression",
                 system_text(source->last_error()).c_str());
      return false;
    }
    // Reached when the source is empty or its size is an exact multiple of the chunk length. The
    // previous chunk was full and could not be marked as last, so an empty one carries the flag:
    // 131072 bytes in chunks of 65536 give two full chunks and this word.
    if (n == 0) {
      unsigned char word[4];
      put32(word, zlib_c::chunk_last);
      if (!write_exact(destination, word, 4)) {
        ZKTR_PRINT(TR_ERROR, "Unable to write to destination file %s for %s, err=%s\n", destination->name(),
                   "compression", last_text().c_str());
        return false;
      }
      return true;
    }
    const uint64_t piece = uint64_t(n);
    // Data that does not shrink comes out slightly larger, so the room exceeds the chunk: 65536
    // gives 78643 + 12 = 78655. The compression buffer must hold this plus the 4 bytes of the
    // word.
    uint64_t packed = uint64_t(_chunk_length) * 12 / 10 + 12;
    if (!zlib_c::compress(source_buffer + 4, piece, compression_buffer + 4, &packed)) return false;
    const bool last = piece < _chunk_length;
    // The packed form is used only when it saves at least a tenth; otherwise the raw bytes are
    // stored and the reader is spared the inflating. For a piece of 65536 bytes the limit is
    // 58982, since 589820 <= 589824, while 58983 is stored raw.
    const bool use_packed = packed * 10 <= piece * 9;
    char* out = use_packed ? compression_buffer : source_buffer;
    const uint64_t length = use_packed ? packed : piece;
    uint32_t word = uint32_t(length);
    if (use_packed) word |= zlib_c::chunk_compressed;
    if (last) word |= zlib_c::chunk_last;
    put32(reinterpret_cast<unsigned char*>(out), word);
    if (!write_exact(destination, out, length + 4)) {
      ZKTR_PRINT(TR_ERROR, "Unable to write to destination file %s for %s, err=%s\n", destination->name(),
                 "compression", last_text().c_str());
      return false;
    }
    // A stop is ignored after the last chunk, because the output is then complete.
    if (!last && _progress && _progress->is_stopped()) {
      ZKTR_PRINT(TR_WARNING, "File %s compression is interupted\n", source->name());
      return false;
    }
    if (_progress) _progress->set_progress(piece, true);
    if (last) return true;
  }
}

// Takes packages with the ZKGZ magic. One made by compress_dir has that magic too, so here it
// yields the inner record stream and not the files.
bool zlib_zk_c::uncompress(const char* package_path, utl_stream_c* destination) {
  ZKTR_ENTRY("zlib_zk_c::uncompress");
  if (!package_path || !*package_path || !destination) return false;
  FILE_c package;
  if (!package.open(package_path, "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s for %s, err=%s\n", package_path, "decompression",
               last_text().c_str());
    return false;
  }
  bool directory = false;
  if (!_read_header(&package, &directory) || directory) return false;
  if (!destination->is_not_empty()) {
    utl_stream_c name(package_path, std::strlen(package_path));
    // Without a destination name the result is named after the package less its 5-character
    // ending: "a.log.zkgz" gives "a.log".
    if (!name.ends_with(".zkgz", false)) {
      ZKTR_PRINT(TR_ERROR, "Unable to open source file %s for %s, err=%s\n", package_path, "decompression",
                 "filename doesn't fit zk_zip format");
      return false;
    }
    *destination << name.left(name.length() - 5);
  }
  FILE_c dest;
  if (!dest.open(destination->c_str(), "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file %s for %s, err=%s\n", destination->c_str(),
               "decompression", last_text().c_str());
    return false;
  }
  if (_progress) _progress->start_item(package_path);
  std::vector<char> output, input;
  return _uncompress_file(&dest, &package, &output, &input);
}

// Grows a buffer to n bytes (n is bounded by the caller); never shrinks it.
static char* grown(std::vector<char>* buffer, uint64_t n) {
  if (buffer->size() < n) buffer->resize(n);
  return buffer->data();
}

// Reads chunks from the package's current position up to the one flagged last, and leaves the
// package right behind it. _uncompress_dir relies on this to find the next record after a file's
// chunks. The two vectors belong to the caller so that their memory is reused from file to file.
bool zlib_zk_c::_uncompress_file(FILE_c* destination, FILE_c* package, std::vector<char>* output,
                                 std::vector<char>* input) {
  ZKTR_ENTRY("zlib_zk_c::_uncompress_file");
  uint64_t total = 0;
  for (;;) {
    unsigned char word_bytes[4];
    if (!read_exact(package, word_bytes, 4)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read source file %s for %s, err=%s\n", package->name(), "decompression",
                 system_text(package->last_error()).c_str());
      return false;
    }
    uint32_t word = get32(word_bytes);
    const bool last = (word & zlib_c::chunk_last) != 0;
    word &= ~zlib_c::chunk_last;
    const bool packed = (word & zlib_c::chunk_compressed) != 0;
    const uint64_t length = word & zlib_c::chunk_length_mask;
    uint64_t result = 0;
    // A chunk longer than its buffer, or longer than what is left of the
    // package, is refused before any buffer is sized for it: a short package
    // declaring a long chunk costs nothing.
    const int64_t here = package->tell();
    const int64_t end = package->size();
    const bool fits = length <= (packed ? _input_capacity() : _output_capacity()) && here >= 0 && end >= here &&
                      length <= uint64_t(end - here);
    // Packed data goes to input for inflating, raw data straight to output, so output holds the
    // result in both cases. A length of 0, as in the closing empty chunk, reads and writes
    // nothing.
    if (!fits || !read_exact(package, grown(packed ? input : output, length), length)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read source file %s for %s, err=%s\n", package->name(), "decompression",
                 "chunk does not fit");
      return false;
    }
    if (packed) {
      // Deflate expands at most 1032 to 1, so the room never needs more than that or the
      // header's bound. It starts at what ordinary data needs and doubles only while the
      // chunk really inflates further: a bad stream fails at the first try.
      const uint64_t bound = std::min<uint64_t>(_output_capacity(), length * 1032 + 64);
      // With an _output_capacity() above these figures, a 100-byte chunk has a bound of 103264 and
      // starts with 65936; if that is short, the doubled 131872 is cut to 103264.
      uint64_t room = std::min<uint64_t>(bound, length * 4 + 65536);
      for (;;) {
        result = room;
        bool short_of_room = false;
        // The last try, with room equal to bound, passes null: running short there is a real
        // error, so it is traced and the flag stays false, which ends the loop.
        if (zlib_c::uncompress(input->data(), length, grown(output, room + 4), &result,
                               room < bound ? &short_of_room : nullptr))
          break;
        if (!short_of_room) return false;
        room = std::min(bound, room * 2);
      }
    } else {
      result = length;
    }
    // The buffer is fetched anew because grown may have moved it.
    if (!write_exact(destination, output->data(), result)) {
      ZKTR_PRINT(TR_ERROR, "Unable to write to destination file %s for %s, err=%s\n", destination->name(),
                 "decompression", last_text().c_str());
      return false;
    }
    total += result;
    if (!last && _progress && _progress->is_stopped()) {
      ZKTR_PRINT(TR_WARNING, "Decompression of file %s is interupted\n", package->name());
      return false;
    }
    // Passes the running total with false, whereas _compress_file passes the size of each piece
    // with true.
    if (_progress) _progress->set_progress(total, false);
    if (last) return true;
  }
}

// Works in two passes: the listing and file contents go to "<package>.tmp", then that stream is
// compressed into the package. The result thus has a ZKGZ header outside and a ZKDZ header as the
// first bytes of the unpacked data, which uncompress_dir checks in turn.
bool zlib_zk_c::compress_dir(const char* directory, const char* package_path) {
  ZKTR_ENTRY("zlib_zk_c::compress_dir");
  if (!package_path || !*package_path) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file for %s, err=%s\n", "compression", "No file_name");
    return false;
  }
  if (!is_directory(directory)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination directory for %s, err=%s\n", "compression",
               "Invalid directory_name");
    return false;
  }
  std::string dir = normalised(directory);
  const std::string package = normalised(package_path);
  const std::string temp = package + ".tmp";
  FILE_c tmp;
  if (!tmp.open(temp.c_str(), "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file %s for %s, err=%s\n", temp.c_str(), "coping",
               last_text().c_str());
    return false;
  }
  const int configured = basic_file_c::chunk_length();
  _chunk_length = configured > 0 && uint32_t(configured) <= max_chunk_length ? uint32_t(configured) : 65536;
  if (!_write_header(&tmp, true)) return false;
  const bool listed = _compress_dir(&tmp, &dir);
  const bool ended = write_exact(&tmp, "E", 1);
  if (!listed || !ended) return false;
  // The temporary file must be closed before it is opened again for reading, so that the second
  // pass sees what was written.
  tmp.close();
  FILE_c stream, dest;
  if (!stream.open(temp.c_str(), "r") || !dest.open(package.c_str(), "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination file %s for %s, err=%s\n",
               stream.is_open() ? package.c_str() : temp.c_str(), "compression", last_text().c_str());
    return false;
  }
  std::vector<char> source_buffer(_chunk_length + 4), compression_buffer(_compression_capacity());
  // The header has to go first: _compress_file writes from wherever the file stands.
  const bool ok = _write_header(&dest, false) &&
                  _compress_file(&dest, &stream, source_buffer.data(), compression_buffer.data());
  stream.close();
  file_manipulation_n::remove_path(temp.c_str());
  return ok;
}

// Appends one F record per regular file found directly in path; subdirectories are skipped. A
// failure does not end the loop, so later files that cannot be opened are traced too, but the
// result stays false.
bool zlib_zk_c::_compress_dir(FILE_c* destination, std::string* path) {
  ZKTR_ENTRY("zlib_zk_c::_compress_dir");
  bool ok = true;
  std::vector<file_item_s> files;
  std::string host;
  DIR* d = plat::map_engine_path(*path, &host, false) ? ::opendir(host.c_str()) : nullptr;
  if (!d) {
    ok = false;
  } else {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (plat::fs().fstatat(AT_FDCWD, (host + "/" + name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
        files.push_back({name, uint64_t(st.st_size)});
      }
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting by name without regard to case makes the record order
  // independent of it, except among names that differ in case alone.
  std::sort(files.begin(), files.end(),
            [](const file_item_s& a, const file_item_s& b) { return ::strcasecmp(a.name.c_str(), b.name.c_str()) < 0; });
  std::vector<char> buffer(_chunk_length);
  for (const file_item_s& item : files) {
    if (_progress) _progress->start_item(path->c_str());
    unsigned char record[4 + 1];
    record[0] = 'F';
    // The length includes the NUL: "a.txt" is stored with 6, so its record takes 1 + 4 + 6 + 8 =
    // 19 bytes before the contents.
    put32(record + 1, uint32_t(item.name.size() + 1));
    unsigned char size[8];
    put64(size, item.size);
    if (!write_exact(destination, record, 5) || !write_exact(destination, item.name.c_str(), item.name.size() + 1) ||
        !write_exact(destination, size, 8)) {
      ok = false;
    }
    const std::string file_path = *path + "/" + item.name;
    FILE_c source;
    if (!source.open(file_path.c_str(), "r")) {
      ZKTR_PRINT(TR_ERROR, "Unable to open file %s for %s, err=%s\n", file_path.c_str(), "compression",
                 last_text().c_str());
      ok = false;
      continue;
    }
    // After an earlier failure the stream is useless, so the contents are no longer copied.
    if (!ok) continue;
    uint64_t copied = 0;
    for (;;) {
      const int64_t n = source.read(buffer.data(), _chunk_length);
      // n < 0 is tested first, since a negative count cast to unsigned would become a huge write
      // length. A read of 0 writes nothing and ends the loop below.
      if (n < 0 || !write_exact(destination, buffer.data(), uint64_t(n))) {
        ok = false;
        break;
      }
      copied += uint64_t(n);
      if (uint64_t(n) < _chunk_length) break;
    }
    // A file that changed size since the listing breaks the record.
    if (copied != item.size) ok = false;
  }
  return ok;
}

// The target directory must already exist. A package that starts with ZKDZ is read in place, and
// its files are sequences of chunks. A ZKGZ package is first unpacked to "<package>.tmp", whose
// records hold raw file contents.
bool zlib_zk_c::uncompress_dir(const char* package_path, const char* directory) {
  ZKTR_ENTRY("zlib_zk_c::uncompress_dir");
  if (!is_directory(directory)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open destination directory for %s, err=%s\n", "decompression",
               "Invalid directory_name");
    return false;
  }
  if (!package_path || !*package_path) {
    ZKTR_PRINT(TR_ERROR, "Unable to open source file for %s, err=%s\n", "decompression", "No file_name");
    return false;
  }
  std::string dir = normalised(directory);
  const std::string package_name = normalised(package_path);
  FILE_c package;
  if (!package.open(package_name.c_str(), "r")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open source file %s for %s, err=%s\n", package_name.c_str(), "decompression",
               last_text().c_str());
    return false;
  }
  bool directory_stream = false;
  if (!_read_header(&package, &directory_stream)) return false;
  FILE_c tmp;
  FILE_c* stream = &package;
  std::string temp;
  bool ok = true;
  if (!directory_stream) {
    temp = package_name + ".tmp";
    if (!tmp.open(temp.c_str(), "w")) {
      ZKTR_PRINT(TR_ERROR, "Unable to open destination file %s for %s, err=%s\n", temp.c_str(), "decompression",
                 last_text().c_str());
      return false;
    }
    std::vector<char> output, input;
    // From here on a failure is kept in ok instead of returning, so that the temporary file is
    // removed at the end.
    ok = _uncompress_file(&tmp, &package, &output, &input);
    tmp.close();
    if (ok && !tmp.open(temp.c_str(), "r")) {
      ZKTR_PRINT(TR_ERROR, "Unable to open source file %s for %s, err=%s\n", temp.c_str(), "decompression",
                 last_text().c_str());
      ok = false;
    }
    bool inner_directory = false;
    // The unpacked stream must have its own ZKDZ header; a package holding an ordinary file fails
    // here. Reading it also moves tmp to the first record.
    ok = ok && _read_header(&tmp, &inner_directory) && inner_directory;
    stream = &tmp;
  }
  if (ok) {
    // Only a copy buffer: its size bounds no record, so it need not exceed the stream
    // present, and a large declared chunk costs nothing here.
    const int64_t present = stream->size();
    // A stream of 300 bytes gets a buffer of 300, a large one at most 1 MiB, or less if
    // _output_capacity() is smaller. It must not be 0, or the copy loop in _uncompress_dir would
    // not advance.
    const uint64_t room = std::min<uint64_t>({_output_capacity(), 1u << 20, present > 0 ? uint64_t(present) : 1});
    std::vector<char> copy(std::max<uint64_t>(room, 1));
    const size_t root_length = dir.size() + 1;
    ok = _uncompress_dir(stream, &dir, copy.data(), copy.size(), directory_stream, root_length);
  }
  if (!temp.empty()) {
    tmp.close();
    file_manipulation_n::remove_path(temp.c_str());
  }
  return ok;
}

// Replays the records in order, with path as the current directory for the F records that follow.
// Success needs the closing E: a stream that ends without it fails on the next read. Files written
// before a failure are left in place.
bool zlib_zk_c::_uncompress_dir(FILE_c* package, std::string* path, char* copy_buffer, uint64_t copy_length,
                                bool chunked, size_t root_length) {
  ZKTR_ENTRY("zlib_zk_c::_uncompress_dir");
  const std::string root = path->substr(0, root_length - 1);
  std::vector<char> output, input;
  for (;;) {
    char kind = 0;
    if (!read_exact(package, &kind, 1)) return false;
    if (kind == 'E') return true;
    if (kind == 'D') {
      std::string rel;
      // D paths count from the root, not from the previous directory: "a/b" followed by "c"
      // selects root/a/b and then root/c. Hence root is cut from path before the loop changes it.
      if (!read_package_text(package, &rel) || !is_relative_path(rel)) {
        ZKTR_PRINT(TR_ERROR, "Refused directory record in %s\n", package->name());
        return false;
      }
      *path = root + "/" + rel;
      if (!file_manipulation_n::create_directory(path->c_str(), false, false)) return false;
    } else if (kind == 'F') {
      std::string name;
      unsigned char size_bytes[8];
      if (!read_package_text(package, &name) || !is_plain_name(name) || !read_exact(package, size_bytes, 8)) {
        ZKTR_PRINT(TR_ERROR, "Refused file record in %s\n", package->name());
        return false;
      }
      uint64_t size = get64(size_bytes);
      const std::string file_path = *path + "/" + name;
      FILE_c dest;
      if (!dest.open(file_path.c_str(), "w")) {
        ZKTR_PRINT(TR_ERROR, "Unable to open file %s for %s, err=%s\n", file_path.c_str(), "decompression",
                   last_text().c_str());
        return false;
      }
      if (chunked) {
        // In this form the end of the file comes from the last flag of its chunks; the size in the
        // record serves the raw form below.
        if (!_uncompress_file(&dest, package, &output, &input)) return false;
      } else {
        while (size != 0) {
          const uint64_t n = std::min(size, copy_length);
          if (!read_exact(package, copy_buffer, n) || !write_exact(&dest, copy_buffer, n)) return false;
          size -= n;
        }
      }
    } else {
      return false;
    }
  }
}

// Rewinds to the header, moves past count chunks without reading their data and leaves the package
// at the next one. *bytes sums the chunks with their 4-byte words but not the header, and *last
// tells about the final chunk skipped. The package pointer is kept in _source, so the file must
// stay open while chunks are fetched.
bool zlib_zk_c::skip_packets(FILE_c* package, uint64_t count, bool* last, uint64_t* bytes) {
  ZKTR_ENTRY("zlib_zk_c::skip_packets");
  *bytes = 0;
  *last = false;
  bool directory = false;
  if (!package || !_read_header(package, &directory)) {
    ZKTR_PRINT(TR_ERROR, "File %s doesn't fit zk zip format\n", package ? package->name() : "");
    return false;
  }
  _source = package;
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = 0;
    bool compressed = false;
    // The null buffer makes the call seek over the data. A count beyond the chunks present fails
    // when no further word can be read.
    ok = get_next_compressed_cnunk(nullptr, &size, last, &compressed);
    if (!ok) break;
    *bytes += size;
  }
  return ok;
}

// Delivers one chunk still packed, with its word in front, in the layout zlib_c::uncompress_chunk
// takes. *size covers both parts, so the buffer must hold _input_capacity() + 4 bytes.
bool zlib_zk_c::get_next_compressed_cnunk(char* buffer, uint64_t* size, bool* last, bool* compressed) {
  ZKTR_ENTRY("zlib_zk_c::get_next_compressed_cnunk");
  if (!_source) return false;
  unsigned char word_bytes[4];
  if (!read_exact(_source, word_bytes, 4)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read 4b chunk from file %s, err=%s\n", _source->name(), last_text().c_str());
    return false;
  }
  const uint32_t word = get32(word_bytes);
  *compressed = (word & zlib_c::chunk_compressed) != 0;
  *last = (word & zlib_c::chunk_last) != 0;
  const uint64_t length = word & zlib_c::chunk_length_mask;
  *size = length + 4;
  // The chunk must lie in the file, and fit the buffer a reader sizes from
  // the header's chunk length.
  const int64_t here = _source->tell();
  const int64_t total = _source->size();
  if (here < 0 || total < 0 || uint64_t(total - here) < length || (_chunk_length && length > _input_capacity())) {
    ZKTR_PRINT(TR_ERROR, "Unable to read %u chunk from file %s, err=%s\n", unsigned(length), _source->name(),
               "chunk beyond the file");
    return false;
  }
  if (!buffer) return _source->seek(here + int64_t(length));
  // The word has already been read from the file, so it is copied in front and just the data is
  // read behind it.
  std::memcpy(buffer, word_bytes, 4);
  if (!read_exact(_source, buffer + 4, length)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read %u chunk from file %s, err=%s\n", unsigned(length), _source->name(),
               last_text().c_str());
    return false;
  }
  return true;
}
