#include "utl/dll_load.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <memory>

#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"

dll_load_c::dll_load_c() = default;

dll_load_c::dll_load_c(const char* name) { _name << name; }

dll_load_c::~dll_load_c() { unload(); }

bool dll_load_c::load(const char* name) {
  ZKTR_ENTRY("dll_load_c::load");
  if (is_loaded()) unload();
  if (name) {
    _name << static_cast<char>(1);
    _name << name;
  } else if (_name.length() == 0) {
    ZKTR_PRINT(TR_ERROR, "Missing DLL name\n");
    return false;
  }
  if (!is_dll_name(_name.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Not valid DLL name %s\n", _name.c_str());
    return false;
  }
  std::unique_ptr<char16_t[]> wide(new char16_t[wide_path_units]);
  path_to_wide_char_path(_name.c_str(), wide.get());
  // The system loads the shared object that stands for the library's file
  // name, from the same directory when the name has one.
  std::string path;
  if (wide[0]) {
    basis_multi_lang_c conv;
    const char* back = conv.wide_to_utf8(wide.get());
    if (back) path = back;
  }
  for (char& c : path)
    if (c == '\\') c = '/';
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string so = plat::shared_object_name(path.c_str() + dir.size());
  if (!so.empty()) _module = plat::load_library((dir + so).c_str());
  if (!_module) {
    plat::set_last_error(plat::ERROR_MOD_NOT_FOUND);
    utl_stream_c err;
    err.add_system_error_text(true, 0);
    ZKTR_PRINT(TR_ERROR, "Failed to load DLL %s, error: %s", _name.c_str(), err.c_str());
    return false;
  }
  return true;
}

void dll_load_c::unload() {
  ZKTR_ENTRY("dll_load_c::unload");
  if (!_module) return;
  dlclose(_module);  // opened by plat::load_library
  _module = nullptr;
}

void* dll_load_c::get_proc_address(const char* function) {
  ZKTR_ENTRY("dll_load_c::get_proc_address");
  if (!_module) {
    ZKTR_PRINT(TR_ERROR, "DLL %s isn't loaded\n",
               _name.length() ? _name.c_str() : "not define and ");
    return nullptr;
  }
  return plat::get_proc_address(_module, function);
}

bool dll_load_c::is_dll_name(const char* text) {
  if (!text) return false;
  const char* dot = strrchr(text, '.');
  return dot && strlen(dot) == 4 && strcasecmp(dot, ".dll") == 0;
}

void dll_load_c::path_to_wide_char_path(const char* name, char16_t* out) {
  ZKTR_ENTRY("dll_load_c::path_to_wide_char_path");
  out[0] = 0;
  if (!name) return;
  // A name that does not fit the 4096-byte copy is refused whole: cutting it
  // would name another library.
  size_t n = strlen(name);
  if (n >= wide_path_units) {
    ZKTR_PRINT(TR_ERROR,
               "Fail to convert from UTF-8 to UNICODE, short buffer len %d < required len %d\n",
               static_cast<int>(wide_path_units), static_cast<int>(n + 1));
    ZKTR_PRINT(TR_ERROR, "UTF-8 buffer length=%d, buffer=%s\n", static_cast<int>(n), name);
    return;
  }
  std::string copy(name, n);
  for (char& c : copy)
    if (c == '/') c = '\\';
  int size = static_cast<int>(wide_path_units);
  if (!multi_lang_str_n::utf8_to_unicode(copy.c_str(), out, &size)) out[0] = 0;
}
