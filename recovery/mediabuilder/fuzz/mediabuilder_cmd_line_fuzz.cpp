// Any bytes as the builder's arguments (NUL-separated): the pairing never
// takes effect past its bounds, and the help option is seen anywhere.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mediabuilder/cmd_line.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::u16string> args;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  // With <= an empty input still gives one empty argument, and a closing NUL gives one more. For
  // "a\0b" (3 bytes), at goes 0, 2, 4 and the loop ends.
  while (at <= bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(plat::utf8_to_utf16(bytes.substr(at, end - at)));
    at = end + 1;
  }
  mediabuilder::CMBLDCmdLine cl;
  cl.Parse(args);
  bool help = false;
  // Looks at every argument, even past max_arguments, so Parse must report help on a line it
  // otherwise refuses.
  for (const std::u16string& a : args) help |= a == u"/?" || a == u"-?";
  if (help != (cl.bShowHelp == 1)) std::abort();
  if (cl.Platform < 0 || cl.Platform > 3) std::abort();
  if (cl.Language < 0 || cl.Language > 511) std::abort();
  if (cl.UseADKAIKVersion != 1 && cl.UseADKAIKVersion != 2) std::abort();
  if (cl.strImgFullPath.size() > mediabuilder::max_argument_chars) std::abort();
  // The limit of 64 holds for both lists together, not for each one.
  if (cl.switches.size() + cl.values.size() > mediabuilder::max_arguments) std::abort();
  return 0;
}
