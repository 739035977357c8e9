// The IIS 7 configuration file as the stand-in loads it: any text is read or
// refused within its bounds without a crash, and the sites of one that reads
// walk through their properties, bindings, FTP parts and child elements, take
// a new item in each collection, and the declared sections are found at a
// site's path.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "iis/apphost.h"

namespace {

// Visits an element, its collection's items and its child elements, down to four levels (depth 0
// to 3) and at most 64 entries of each list, so a large or deep input cannot stall a run. Answers
// below zero are skipped, not reported.
void apphost_fuzz_walk(const std::shared_ptr<iis::ah_element_c>& e, int depth) {
  if (!e || depth > 3) return;
  std::shared_ptr<iis::ah_properties_c> props;
  uint32_t n = 0;
  if (e->get_Properties(&props) >= 0 && props && props->get_Count(&n) >= 0)
    for (uint32_t i = 0; i < n && i < 64; ++i) {
      iis::ah_variant_s at;
      // The index goes in as vt_ui4 here and as vt_i2 for the lists below, so both forms are
      // tried; each is read from its own field.
      at.vt = iis::vt_ui4;
      at.ui4 = i;
      std::shared_ptr<iis::ah_property_c> p;
      iis::ah_variant_s v;
      if (props->get_Item(at, &p) >= 0 && p) (void)p->get_Value(&v);
    }
  std::shared_ptr<iis::ah_collection_c> list;
  if (e->get_Collection(&list) >= 0 && list && list->get_Count(&n) >= 0)
    for (uint32_t i = 0; i < n && i < 64; ++i) {
      iis::ah_variant_s at;
      at.vt = iis::vt_i2;
      at.i4 = static_cast<int32_t>(i);
      std::shared_ptr<iis::ah_element_c> item;
      if (list->get_Item(at, &item) >= 0) apphost_fuzz_walk(item, depth + 1);
    }
  // Runs after the items were walked, so the new one is not among them. It takes the first item's
  // name, which means an empty collection gets none. The same element is then offered twice, at
  // the front and at the end, to try an add of one already placed.
  if (list) {
    std::shared_ptr<iis::ah_element_c> first, made;
    iis::ah_variant_s at;
    at.vt = iis::vt_i2;
    std::u16string name;
    if (list->get_Item(at, &first) >= 0 && first->get_Name(&name) >= 0 && list->CreateNewElement(name, &made) >= 0) {
      std::shared_ptr<iis::ah_property_c> p;
      iis::ah_variant_s v;
      v.vt = iis::vt_bstr;
      v.bstr = u"*:1:";
      if (made->GetPropertyByName(u"bindingInformation", &p) >= 0) (void)p->put_Value(v);
      (void)list->AddElement(made, 0);
      (void)list->AddElement(made, -1);
    }
  }
  // Asked for after the additions, so this walk runs over the changed document.
  std::shared_ptr<iis::ah_child_elements_c> children;
  if (e->get_ChildElements(&children) >= 0 && children && children->get_Count(&n) >= 0)
    for (uint32_t i = 0; i < n && i < 64; ++i) {
      iis::ah_variant_s at;
      at.vt = iis::vt_i2;
      at.i4 = static_cast<int32_t>(i);
      std::shared_ptr<iis::ah_element_c> child;
      if (children->get_Item(at, &child) >= 0) apphost_fuzz_walk(child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<iis::ah_admin_manager_c> mgr;
  // The input has no closing NUL and may hold NULs inside, so it is copied by its size.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (iis::ah_admin_manager_c::create_from_text(text, &mgr) < 0) return 0;
  std::shared_ptr<iis::ah_element_c> sites;
  if (mgr->GetAdminSection(u"system.applicationHost/sites", u"MACHINE/WEBROOT/APPHOST", &sites) >= 0)
    apphost_fuzz_walk(sites, 0);
  // The same manager is used on, so the sections below are looked up in a document the sites' walk
  // may have changed.
  iis::ah_variant_s available;
  if (mgr->GetMetadata(u"availableSections", &available) < 0) return 0;
  const std::u16string& list = available.bstr;
  // For "a,b" the names are cut at 0 to 1 and 2 to 3, then at becomes 4 and the loop ends. An
  // empty list or a closing comma gives one empty name, which is asked for as well. The 4096
  // bounds the number of lookups.
  for (size_t at = 0; at <= list.size() && at < 4096;) {
    const size_t end = std::min(list.find(u',', at), list.size());
    std::shared_ptr<iis::ah_element_c> section;
    if (mgr->GetAdminSection(list.substr(at, end - at), u"MACHINE/WEBROOT/APPHOST/site", &section) >= 0)
      apphost_fuzz_walk(section, 0);
    at = end + 1;
  }
  return 0;
}
