// XML documents as the system reads them from files a user can edit and from
// peers: from a text through the streaming reader, from a file through the
// file reader, and into the item tree; with and without the declaration check,
// keeping or dropping text. A read document is written back.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/xmlfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool check = mode & 1, ignore_text = mode & 2;
  switch ((mode >> 2) % 3) {
    case 0: {
      xml_document_c doc;
      if (doc.load_from_str(text.c_str(), check, ignore_text) && doc.root()) {
        utl_stream_c out;
        doc.write_node(doc.root(), out, true);
        doc.validate_xml_tree(doc.root());
      }
      break;
    }
    case 1: {
      const std::string path = root + "/doc.xml";
      {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      xml_document_c doc;
      if (doc.load(path.c_str(), check) && doc.root()) {
        utl_stream_c out;
        doc.write_node(doc.root(), out, true);
      }
      break;
    }
    default: {
      // The item tree the engine's messages and settings are read into.
      xml_tree_c tree;
      if (tree.load_from_str(text.c_str(), check, ignore_text)) {
        utl_stream_c out;
        tree.save_to_stream(out, true);
        xml_tree_c again;
        again.load_from_str(out.c_str(), check, ignore_text);
      }
      break;
    }
  }
  return 0;
}
