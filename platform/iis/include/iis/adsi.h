// The ADSI objects of the host's IIS stand-in ("IIS://localhost/W3SVC/1"):
// a site's bindings, "ServerState", "AppPoolId", "ServerComment" and
// "ServerAutoStart" read from the metabase of iis/metabase.h, a property put
// and committed, and the methods "Start" and "Stop", which write the site's
// state to the file atomically. Answers are ADSI's HRESULTs; a test scripts
// failures per call and metabase path.
//
//   std::unique_ptr<iis::ads_object_c> site;
//   if (iis::ADsOpenObject(u"IIS://localhost/W3SVC/1", nullptr, nullptr, 0, &site) >= 0) {
//     iis::ads_value_s v;
//     site->Get(u"ServerBindings", &v);   // v.items: ":80:", ...
//     int32_t id = 0;
//     if (site->GetIDsOfNames(u"Stop", &id) >= 0) site->Invoke(id);
//   }
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iis/metabase.h"

namespace iis {

inline constexpr int32_t e_ads_property_not_found = static_cast<int32_t>(0x8000500D);
inline constexpr int32_t e_disp_unknown_name = static_cast<int32_t>(0x80020006);
inline constexpr int32_t e_disp_member_not_found = static_cast<int32_t>(0x80020003);

// A property's value: a text, a number or an array of texts.
struct ads_value_s {
  enum kind_e { text, number, array } kind = text;
  std::string str;
  int64_t num = 0;
  std::vector<std::string> items;
};

class ads_object_c {
 public:
  int32_t Get(const std::u16string& name, ads_value_s* out) const;
  // Staged until SetInfo.
  int32_t Put(const std::u16string& name, const std::string& value);
  int32_t SetInfo();
  int32_t GetIDsOfNames(const std::u16string& method, int32_t* dispid) const;
  int32_t Invoke(int32_t dispid);
  const std::string& md_path() const { return _path; }

 private:
  friend int32_t ADsOpenObject(const std::u16string&, const char16_t*, const char16_t*, uint32_t,
                               std::unique_ptr<ads_object_c>*);
  std::string _path;
  std::map<std::string, std::string> _staged;
};

// Opens the object of an existing metabase key ("IIS://localhost/" without
// case, then the path below "/LM"); user, password and flags are not used.
int32_t ADsOpenObject(const std::u16string& ads_path, const char16_t* user, const char16_t* password,
                      uint32_t flags, std::unique_ptr<ads_object_c>* out);
int32_t ADsGetObject(const std::u16string& ads_path, std::unique_ptr<ads_object_c>* out);

// The metabase path of an ADSI path, empty when it is none.
std::string md_path_of_ads(const std::u16string& ads_path);

}  // namespace iis
