#include "transport/zlib_wrap.h"

#include <zlib.h>

#include <climits>
#include <string>

#include "platform/last_error.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/file.h"

namespace {
std::string system_text(uint32_t code) {
  utl_stream_c s;
  s.add_system_error_text(false, static_cast<int>(code));
  return s.c_str();
}

// The gzip stream is closed on every way out.
struct gz_closer_s {
  gzFile gz = nullptr;
  ~gz_closer_s() {
    if (gz) gzclose(gz);
  }
};
}  // namespace

zlib_c::~zlib_c() = default;

bool zlib_c::compress(const void* source, uint64_t source_length, void* destination, uint64_t* destination_length) {
  ZKTR_ENTRY("zlib_c::compress");
  int err = Z_BUF_ERROR;
  if (source_length <= ULONG_MAX && *destination_length <= ULONG_MAX) {
    uLongf out = static_cast<uLongf>(*destination_length);
    err = ::compress2(static_cast<Bytef*>(destination), &out, static_cast<const Bytef*>(source),
                      static_cast<uLong>(source_length), Z_DEFAULT_COMPRESSION);
    if (err == Z_OK) {
      *destination_length = out;
      return true;
    }
  }
  ZKTR_PRINT(TR_ERROR, "Unable to compress buffer, err=%d\n", err);
  return false;
}

bool zlib_c::uncompress(const void* source, uint64_t source_length, void* destination,
                        uint64_t* destination_length) {
  ZKTR_ENTRY("zlib_c::uncompress");
  int err = Z_BUF_ERROR;
  if (source_length <= ULONG_MAX && *destination_length <= ULONG_MAX) {
    uLongf out = static_cast<uLongf>(*destination_length);
    err = ::uncompress(static_cast<Bytef*>(destination), &out, static_cast<const Bytef*>(source),
                       static_cast<uLong>(source_length));
    if (err == Z_OK) {
      *destination_length = out;
      return true;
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
  if (destination && !destination->is_not_empty()) *destination << source->name();
  if (!destination || !destination->is_not_empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to compress file %s, err=%s\n", source->name(), "No destinatioon file_name");
    return false;
  }
  if (!destination->ends_with(".gz", false)) *destination << ".gz";
  std::string mode = "wb";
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
      const int err = gzclose(out.gz);
      out.gz = nullptr;
      if (err != Z_OK) {
        ZKTR_PRINT(TR_ERROR, "Unable to write to file %s for %s, err=%s\n", destination->c_str(), "compression",
                   system_text(plat::last_error()).c_str());
        return false;
      }
      return true;
    }
    if (gzwrite(out.gz, buffer, static_cast<unsigned>(n)) != n) {
      ZKTR_PRINT(TR_ERROR, "Unable to write to file %s for %s, err=%s\n", destination->c_str(), "compression",
                 system_text(plat::last_error()).c_str());
      return false;
    }
  }
}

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
  if (*compressed) return uncompress(chunk + 4, length, output, output_length);
  *output_length = length;
  return true;
}
