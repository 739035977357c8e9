// The IIS 7 configuration system of the host's IIS stand-in:
// "<host root>/iis/applicationHost.config", read and written with libxml2.
// Sections by name ("system.applicationHost/sites"), elements with their
// properties (attributes, typed by name: "id" 19, "state" 3,
// "serverAutoStart" 11, others 8), child elements, collections ("sites" of
// "site", "bindings" of "binding", otherwise "add") and the methods "Start"
// and "Stop" of an "ftpServer" element. A site's web "state" is the
// metabase's (iis/metabase.h), the FTP part's its "ftpServer" element's, as
// on a real host. Changes and method calls write the file atomically.
// An element's child elements are its element children but its
// collection's items. New collection items are made and added; an item
// whose key ("protocol" and "bindingInformation" of a binding, "id" of a
// site, every attribute otherwise) an item already holds is refused. The
// sections a host declares ("configSections" with its "sectionGroup"s) are
// its metadata "availableSections"; a section at a site's path
// ("MACHINE/WEBROOT/APPHOST/<site>") lies in that site's "location"
// element, made when a declared section is asked for there. A section's
// element is named by the whole section name.
// A test scripts failures per call ("ah:GetPropertyByName:state") and site
// ("site/3", or "*").
//
//   std::unique_ptr<iis::ah_admin_manager_c> mgr;
//   std::shared_ptr<iis::ah_element_c> sites;
//   if (iis::ah_admin_manager_c::create(&mgr) >= 0 &&
//       mgr->GetAdminSection(u"system.applicationHost/sites", u"MACHINE/WEBROOT/APPHOST", &sites) >= 0) ...
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace iis {

inline constexpr uint16_t vt_empty = 0, vt_i2 = 2, vt_i4 = 3, vt_bstr = 8, vt_bool = 11, vt_ui4 = 19;
inline constexpr int32_t e_element_not_found = static_cast<int32_t>(0x80070490);
inline constexpr int32_t e_class_not_registered = static_cast<int32_t>(0x80040154);
inline constexpr int32_t e_invalid_index = static_cast<int32_t>(0x80070585);
inline constexpr int32_t e_ah_already_exists = static_cast<int32_t>(0x800700B7);
// The file's bounds: its size, nesting and number of elements.
inline constexpr size_t ah_max_file_bytes = 16u << 20;
inline constexpr int ah_max_depth = 64;
inline constexpr size_t ah_max_elements = 200000;

struct ah_variant_s {
  uint16_t vt = vt_empty;
  int32_t i4 = 0;   // vt_i2, vt_i4
  uint32_t ui4 = 0; // vt_ui4
  bool b = false;   // vt_bool
  std::u16string bstr;
};

struct ah_doc_s;
class ah_element_c;

class ah_property_c {
 public:
  int32_t get_Name(std::u16string* out) const;
  int32_t get_Value(ah_variant_s* out) const;
  int32_t put_Value(const ah_variant_s& value);

 private:
  friend class ah_element_c;
  friend class ah_properties_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
  std::string _name;
};

class ah_properties_c {
 public:
  int32_t get_Count(uint32_t* out) const;
  // By name (vt_bstr) or index (vt_i2, vt_i4, vt_ui4).
  int32_t get_Item(const ah_variant_s& which, std::shared_ptr<ah_property_c>* out) const;

 private:
  friend class ah_element_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
};

class ah_method_instance_c {
 public:
  int32_t Execute();

 private:
  friend class ah_method_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
  std::string _name;
};

class ah_method_c {
 public:
  int32_t get_Name(std::u16string* out) const;
  int32_t CreateInstance(std::shared_ptr<ah_method_instance_c>* out) const;

 private:
  friend class ah_methods_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
  std::string _name;
};

class ah_methods_c {
 public:
  int32_t get_Count(uint32_t* out) const;
  int32_t get_Item(const ah_variant_s& index, std::shared_ptr<ah_method_c>* out) const;

 private:
  friend class ah_element_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
};

class ah_collection_c {
 public:
  int32_t get_Count(uint32_t* out) const;
  int32_t get_Item(const ah_variant_s& index, std::shared_ptr<ah_element_c>* out) const;
  // A new item of that name, in no collection until added; it takes any
  // property named as an XML name (the stand-in has no schema).
  int32_t CreateNewElement(const std::u16string& name, std::shared_ptr<ah_element_c>* out);
  // Adds a new item at the position (-1: the end).
  int32_t AddElement(const std::shared_ptr<ah_element_c>& element, int32_t position);

 private:
  friend class ah_element_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
};

class ah_child_elements_c {
 public:
  int32_t get_Count(uint32_t* out) const;
  int32_t get_Item(const ah_variant_s& index, std::shared_ptr<ah_element_c>* out) const;

 private:
  friend class ah_element_c;
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
};

class ah_element_c {
 public:
  int32_t get_Name(std::u16string* out) const;
  int32_t get_Collection(std::shared_ptr<ah_collection_c>* out) const;
  int32_t GetElementByName(const std::u16string& name, std::shared_ptr<ah_element_c>* out) const;
  int32_t GetPropertyByName(const std::u16string& name, std::shared_ptr<ah_property_c>* out) const;
  int32_t get_Properties(std::shared_ptr<ah_properties_c>* out) const;
  int32_t get_Methods(std::shared_ptr<ah_methods_c>* out) const;
  int32_t get_ChildElements(std::shared_ptr<ah_child_elements_c>* out) const;

 private:
  friend class ah_admin_manager_c;
  friend class ah_collection_c;
  friend class ah_child_elements_c;
  static std::shared_ptr<ah_element_c> make(const std::shared_ptr<ah_doc_s>& doc, void* node);
  std::shared_ptr<ah_doc_s> _doc;
  void* _node = nullptr;
};

class ah_admin_manager_c {
 public:
  // Loads the host's file; e_class_not_registered without one, E_FAIL for a
  // file that is not a configuration within the bounds.
  static int32_t create(std::unique_ptr<ah_admin_manager_c>* out);
  int32_t put_CommitPath(const std::u16string& path);
  int32_t GetAdminSection(const std::u16string& section, const std::u16string& path,
                          std::shared_ptr<ah_element_c>* out);
  // Writes the document whole, atomically.
  int32_t CommitChanges();
  // "availableSections": the declared sections, comma-separated;
  // "lockMetadata": whether the manager's configuration locks hold (a
  // boolean, the root's "lockMetadata" attribute when loaded, false
  // without one), which SetMetadata changes for this manager.
  int32_t GetMetadata(const std::u16string& name, ah_variant_s* out) const;
  int32_t SetMetadata(const std::u16string& name, const ah_variant_s& value);

  // The text as loaded and checked: true when it is a configuration within
  // the bounds.
  static bool check_text(const std::string& text);
  // A manager over a text rather than the host's file.
  static int32_t create_from_text(const std::string& text, std::unique_ptr<ah_admin_manager_c>* out);

 private:
  std::shared_ptr<ah_doc_s> _doc;
  bool _lock_metadata = false;
};

}  // namespace iis
