#include "system_wrappers/module_path.h"

#include "mtk/mix.h"
#include "platform/utf.h"

std::u16string get_module_file_name() {
  const char* dir = mix_n::get_exe_dir();
  const char* name = mix_n::get_exe_name();
  if (!dir || !name) return {};
  return plat::utf8_to_utf16(std::string(dir) + "/" + name);
}

std::u16string get_module_folder() {
  std::u16string path = get_module_file_name();
  const size_t cut = path.find_last_of(u"/\\");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}
