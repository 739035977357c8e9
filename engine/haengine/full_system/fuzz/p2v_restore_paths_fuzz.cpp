// The paths a file restore reads: a listing's folder (a management
// connection's, before the first line end) and a received file's path (the
// rest). Neither may lead out of the drive it names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_dr_controller.h"

namespace {

// Each part after the drive a plain name.
void check_plain(const std::u16string& path, size_t from) {
  size_t i = from;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    const std::u16string part = path.substr(i, j - i);
    if (part.empty() || part == u"." || part == u".." || part.find(u'/') != std::u16string::npos) std::abort();
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string folder = text.substr(0, cut), received = cut == std::string::npos ? "" : text.substr(cut + 1);
  if (const auto below = p2v_dr_controller::listed_folder(folder)) {
    if (below->empty() || below->find(u':') != std::u16string::npos) std::abort();
    if (below->size() > 1 && (*below)[1] != u'\\') std::abort();
    if (below->size() > 2) check_plain(*below, 2);
  }
  p2v_dr_controller::is_filtered(folder, std::u16string(u"Engine"));
  if (const auto target = p2v_controller::restore_target(received)) {
    if (target->size() < 4 || (*target)[1] != u':' || (*target)[2] != u'\\') std::abort();
    const size_t stream = target->find(u':', 2);
    check_plain(target->substr(0, stream), 3);
  }
  return 0;
}
