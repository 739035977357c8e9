// Any bytes as a kit link from the configuration file and as a typed ISO
// name: the rewrite replaces at most the first "/en-us", keeps the length
// and lower-cases; only http and https links without blanks are opened; the
// stored name always ends in ".ISO" (any case) and keeps what was typed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediabuilder/pages.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t langid = uint16_t(data[0] | data[1] << 8);
  const std::u16string text = plat::utf8_to_utf16(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::u16string link = mediabuilder::LocaliseKitLink(text, langid);
  if (link.size() != text.size()) std::abort();
  for (char16_t c : link)
    if (c >= u'A' && c <= u'Z') std::abort();
  if (mediabuilder::KitLinkOpenable(link)) {
    if (link.rfind(u"http://", 0) != 0 && link.rfind(u"https://", 0) != 0) std::abort();
    for (char16_t c : link)
      if (c <= 0x20) std::abort();
  }
  const std::u16string name = mediabuilder::IsoFileName(text);
  if (name.size() < 5 || name.compare(0, text.size(), text) != 0) std::abort();
  if (!mediabuilder::page_same_text(name.substr(name.size() - 4), u".ISO")) std::abort();
  return 0;
}
