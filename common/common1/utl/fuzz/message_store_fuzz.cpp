// The message file (mess.txt) beside the program, which an installation or a
// user may alter: loaded into the process-wide store, looked up and listed.
// The store is emptied before and after each input.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/string_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/messfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  const std::string path = root + "/mess.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  message_store_edit_c edit;
  edit.clear();
  if (!message_store_c::load(path.c_str())) return 0;
  utl_stream_c text;
  for (const char* id : {"EG00347", "ER00001", "", "E"}) message_store_c::message(id, text);
  ptr_string_list_c all;
  edit.get_messages(all);
  // The texts are the caller's copies.
  for (const void* p = all.first(); p; p = all.next()) delete[] static_cast<const char*>(p);
  edit.clear();
  return 0;
}
