// The texts a public-folder URL is made of: a tree DN (the first line) and a
// root folder URL (the rest). The tree name is the first RDN's value without
// its blanks; the URL's element is one segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/ex2000_mu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string dn = text.substr(0, cut);
  const std::string url = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  std::string name;
  if (ex2000_mng::_tree_name_of_dn(dn, &name)) {
    if (dn.find('=') == std::string::npos) std::abort();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
    if (name.size() > dn.size()) std::abort();
  }
  const std::string element = ex2000_mng::_tree_element_of_url(url);
  if (element.find('/') != std::string::npos) std::abort();
  if (url.find('/') == std::string::npos && element != "Public%20Folders") std::abort();
  return 0;
}
