// vpxd.cfg as vCenter leaves it: any text. Its XML text starts with the
// declaration, keeps every line but those opening a comment, and is handed
// to the XML reader as the managed address's reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_discovery/vtc_mng.h"
#include "utl/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string xml;
  vtc_mng_c::_vpxd_cfg_xml(text, xml);
  static const std::string declaration = "<?xml version=\"1.0\"?>\r\n";
  if (xml.compare(0, declaration.size(), declaration) != 0 || xml.size() > declaration.size() + text.size())
    std::abort();
  xml_document_c document;
  if (document.load_from_str(xml.c_str(), true, false) && document.root())
    document.get_by_tag_name("managedip", document.root());
  return 0;
}
