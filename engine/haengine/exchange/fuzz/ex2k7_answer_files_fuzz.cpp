// The helper program's error file and its answers in the command file, as
// any program or a damaged disk may leave them: read without a crash, a
// text that stays within the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "exchange/ex2k7_stub.h"
#include "fuzz_host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string ex2k7_fuzz_file = fuzz_host_root("ex2k7_answer_files_fuzz") + "/answer";
  std::ofstream(ex2k7_fuzz_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  utl_stream_c error_text, second_line;
  ex2k7_stub_c::read_error_file(ex2k7_fuzz_file.c_str(), error_text);
  if (error_text.length() > size && error_text.length() > 64) std::abort();
  for (const char* yes : {"OK", "YES"}) {
    second_line.truncate(0);
    const bool r = ex2k7_stub_c::read_answer_file(ex2k7_fuzz_file.c_str(), yes, second_line);
    if (second_line.length() > size || (r && second_line.length() != 0)) std::abort();
  }
  return 0;
}
