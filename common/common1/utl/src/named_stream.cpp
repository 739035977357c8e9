#include "utl/named_stream.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/multi_lang.h"
#include "utl/path.h"
#include "utl/stream.h"

struct alternate_data_stream_c::context_s {
  std::vector<plat::named_stream_s> streams;
  size_t next = 0;
};

namespace {

// "C:", "C:/" or "C:\" alone.
bool is_drive_root(const char* name) {
  if (!name) return false;
  const char c = name[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || name[1] != ':') return false;
  return name[2] == 0 || ((name[2] == '/' || name[2] == '\\') && name[3] == 0);
}

}  // namespace

alternate_data_stream_c::~alternate_data_stream_c() { _clean(); }

bool alternate_data_stream_c::init(FILE_c* file) {
  ZKTR_ENTRY("alternate_data_stream_c::init");
  _clean();
  _file = file;
  if (file && is_drive_root(file->name())) _more = false;
  return true;
}

void alternate_data_stream_c::_clean() {
  delete _context;
  _context = nullptr;
  _file = nullptr;
  _more = true;
}

bool alternate_data_stream_c::_update_name(const char16_t* wide_name, char* buffer) {
  if (!buffer) return false;
  buffer[0] = 0;
  if (!wide_name) return true;
  std::u16string name(wide_name);
  const std::u16string data_suffix = u":$DATA";
  if (const auto at = name.find(data_suffix); at != std::u16string::npos) name.resize(at);
  int size = int(name_buffer_size);
  if (!multi_lang_str_n::unicode_to_utf8(name.c_str(), buffer, &size)) buffer[0] = 0;
  return true;
}

bool alternate_data_stream_c::get_next_stream(char* buffer) {
  ZKTR_ENTRY("alternate_data_stream_c::get_next_stream");
  if (!_file || !buffer || !_more) return false;
  const zk_handle_t handle = _file->get_file_handle();
  if (handle == zk_invalid_handle) return false;
  if (!_context) {
    auto* context = new context_s;
    if (!plat::list_named_streams_of_handle(handle, &context->streams)) {
      delete context;
      utl_stream_c text;
      ZKTR_PRINT(TR_ERROR, "Unable to read stream data for %s, err=%s\n", _file->name(),
                 text.add_system_error_text(false, 0));
      _more = false;
      return false;
    }
    _context = context;
  }
  while (_context->next < _context->streams.size()) {
    const plat::named_stream_s& s = _context->streams[_context->next++];
    if (s.name.empty()) continue;
    snprintf(buffer, name_buffer_size, ":%s", s.name.c_str());
    return true;
  }
  _more = false;
  return false;
}

namespace path_n {

bool has_named_stream(const char* path) {
  ZKTR_ENTRY("path_n::has_named_stream");
  FILE_c file;
  if (!path || !file.open(path, "r")) return false;
  alternate_data_stream_c streams;
  streams.init(&file);
  char name[alternate_data_stream_c::name_buffer_size] = {};
  const bool found = streams.get_next_stream(name);
  file.close();
  streams._clean();
  return found;
}

}  // namespace path_n
