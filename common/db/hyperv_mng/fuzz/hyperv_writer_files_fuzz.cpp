// The writers' metadata as the Hyper-V requestor reads it (the stand-in's
// writers.cfg): any text; the file list it writes is always a well-formed
// fragment, or nothing is claimed.
// Input: the writers.cfg text.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv_vss_req.h"
#include "platform/host_root.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("hyperv_writer_files_fuzz");
  static const bool made = plat::make_dirs(root + "/vss");
  (void)made;
  std::ofstream(root + "/vss/writers.cfg", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  utl_stream_c out;
  if (hyperv_vss_req_c::GetVMFileList(nullptr, out) >= 0) {
    xml_document_c doc;
    if (!doc.load_from_str(out.c_str(), false, false)) std::abort();
  }
  hyperv_vss_req_c req;
  utl_stream_c set;
  if (req.GetSnapshotSetID("5E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6", set) >= 0 && std::string(set.c_str()).size() != 38)
    std::abort();
  return 0;
}
