#include "journal/journal_header.h"

#include <cstring>

#include "journal/journal_content_map.h"
#include "journal/journal_event_types.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/file.h"

bool journal_header_s::read(const char* path) {
  FILE_c file;
  if (!path || !file.open(path, "r")) return false;
  return read(&file);
}

bool journal_header_s::read(FILE_c* file) {
  ZKTR_ENTRY("journal_header_s::read");
  if (!file || !file->is_open()) {
    ZKTR_PRINT(TR_ERROR, "Journal file object isn't open for journal file %s", "");
    return false;
  }
  unsigned char size_bytes[2];
  if (file->read(size_bytes, 2) != 2) {
    ZKTR_PRINT(TR_ERROR, "Unable to read journal header size from journal file %s, error %d\n", "", 0);
    return false;
  }
  const uint16_t size = be_n::get16(size_bytes);
  // Fewer than 20 bytes after the size field would leave fields unread.
  if (size < size_on_disk) {
    ZKTR_PRINT(TR_ERROR, "Error reading journal %s header, header size %d\n", "", size);
    return false;
  }
  unsigned char bytes[65535];
  memcpy(bytes, size_bytes, 2);
  const size_t rest = size - 2u;
  if (file->read(bytes + 2, rest) != static_cast<int64_t>(rest)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read journal header from journal file %s, buffer of size %d, error %d\n", "",
               static_cast<int>(rest), 0);
    return false;
  }
  return from_bytes(bytes, size);
}

bool journal_header_s::from_bytes(const unsigned char* bytes, size_t n) {
  if (n < size_on_disk) return false;
  const uint16_t size = be_n::get16(bytes);
  if (size < size_on_disk) return false;
  const unsigned char* body = bytes + 2;
  header_size = size;
  major = body[0];
  minor = body[1];
  build = be_n::get16(body + 2);
  timestamp = be_n::get64(body + 4);
  flags = be_n::get64(body + 12);
  return true;
}

void journal_header_s::to_bytes(unsigned char out[size_on_disk]) const {
  be_n::put16(out, header_size);
  out[2] = 4;
  out[3] = 0;
  be_n::put16(out + 4, 64);
  be_n::put64(out + 6, timestamp);
  be_n::put64(out + 14, flags);
}

bool journal_header_s::write(const char* path) const {
  FILE_c file;
  if (!path || !file.open(path, "w")) return false;
  const bool ok = write(&file) && file.flush();
  return file.close() && ok;
}

bool journal_header_s::write(FILE_c* file) const {
  ZKTR_ENTRY("journal_header_s::write");
  if (!file || !file->is_open()) {
    ZKTR_PRINT(TR_ERROR, "Journal file object isn't open for journal file %s", "");
    return false;
  }
  unsigned char bytes[size_on_disk];
  to_bytes(bytes);
  return file->write(bytes, size_on_disk) == size_on_disk;
}

bool journal_header_s::add_to_map(content_map_c* map) const {
  unsigned char bytes[size_on_disk];
  be_n::put16(bytes, header_size);
  bytes[2] = major;
  bytes[3] = minor;
  be_n::put16(bytes + 4, build);
  be_n::put64(bytes + 6, timestamp);
  be_n::put64(bytes + 14, flags & ~flag_kernel);
  if (auto* jmap = dynamic_cast<journal_content_map_c*>(map)) return jmap->add_map_entry(bytes, size_on_disk, 0, 0);
  return false;
}

const char* journal_event_type_name(unsigned code) {
  switch (code) {
#define JOURNAL_EVENT_TYPE_NAME(id, type, name) \
  case type:                                  \
    return name;
    JOURNAL_EVENT_TYPES(JOURNAL_EVENT_TYPE_NAME)
#undef JOURNAL_EVENT_TYPE_NAME
  }
  return "Undefined";
}
