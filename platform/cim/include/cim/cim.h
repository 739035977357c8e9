// The host's CIM repository (WMI's store of classes and instances), as a
// stand-in: built-in base classes, classes and instances from files under the
// host root, and providers that compute instances of a class from the other
// stand-ins. Texts are UTF-8; results are HRESULTs.
//
// State under the host root:
//   cim/<namespace path>/classes.xml    CLASS elements (CIM-XML, DTD 2.0 forms)
//   cim/<namespace path>/instances.xml  INSTANCE elements
//   cim/<namespace path>/jobs/<id>.job  a job's script: one "JobState [ErrorCode
//                                       [ErrorDescription]]" line per fetch; the
//                                       last line stays
//   cim/faults.cfg                      "<operation> <class or namespace or *> 0x<HRESULT>"
//                                       a line; operations connect, exec_query,
//                                       next, get_object, exec_method, put, delete
//   cim/hosts.cfg                       "<computer name> <socket path>" a line: another
//                                       host's cimd (platform/cim.sock under its root)
// For "\root\cimv2" the directory is cim/root/cimv2 (names compared without case).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace cim {

using HRESULT = plat::com::HRESULT;
using plat::com::S_OK;
inline constexpr HRESULT WBEM_S_FALSE = plat::com::S_FALSE;
inline constexpr HRESULT WBEM_E_FAILED = int32_t(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = int32_t(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = int32_t(0x80041003);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = int32_t(0x80041008);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = int32_t(0x80041005);
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = int32_t(0x8004100C);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = int32_t(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT = int32_t(0x8004100F);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = int32_t(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = int32_t(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = int32_t(0x8004102E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = int32_t(0x8004103A);
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = int32_t(0x800706BA);

// VARIANT types and CIM types the repository speaks.
enum vt_t : uint16_t {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_BSTR = 8,
  VT_BOOL = 11, VT_UNKNOWN = 13, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19,
  VT_I8 = 20, VT_UI8 = 21, VT_ARRAY = 0x2000,
};
enum cim_type_t : uint32_t {
  CIM_EMPTY = 0, CIM_SINT16 = 2, CIM_SINT32 = 3, CIM_REAL32 = 4, CIM_REAL64 = 5, CIM_STRING = 8,
  CIM_BOOLEAN = 11, CIM_OBJECT = 13, CIM_SINT8 = 16, CIM_UINT8 = 17, CIM_UINT16 = 18,
  CIM_UINT32 = 19, CIM_SINT64 = 20, CIM_UINT64 = 21, CIM_DATETIME = 101, CIM_REFERENCE = 102,
  CIM_CHAR16 = 103, CIM_ILLEGAL = 4095, CIM_FLAG_ARRAY = 0x2000,
};
// The VARIANT type WMI hands out for a CIM type (64-bit integers travel as strings).
uint16_t vt_of(uint32_t cim_type);
// DTD 2.0 TYPE names ("string", "uint32", "reference" ...) and back (CIM_ILLEGAL when unknown).
std::string cim_type_text(uint32_t cim_type);
uint32_t cim_type_from_text(std::string_view text);

struct object;

// One value: null, or a scalar (text, integer, real, Boolean, embedded object),
// or an array of scalars. Integers of every width live in `i`; date/time,
// reference, char16 and 64-bit texts in `s`.
struct value {
  uint32_t cim_type = CIM_EMPTY;
  bool null = true;
  std::string s;
  int64_t i = 0;
  double r = 0;
  bool b = false;
  std::shared_ptr<object> obj;
  std::vector<value> items;  // the elements when cim_type has CIM_FLAG_ARRAY

  static value none(uint32_t type);  // a null of that type
  static value text(std::string v, uint32_t type = CIM_STRING);
  static value integer(int64_t v, uint32_t type = CIM_SINT32);
  static value boolean(bool v);
  static value embedded(std::shared_ptr<object> v);
  static value strings(const std::vector<std::string>& v);
  static value bytes(const std::vector<uint8_t>& v);
  uint16_t vt() const;
  // The scalar as WQL compares it: text, number in decimal, "TRUE"/"FALSE".
  std::string as_text() const;
  bool operator==(const value& o) const;
};

struct property {
  std::string name;
  value val;
  bool key = false;          // classes: a key property
  std::string class_origin;  // the class that declared it (filled on load)
  bool embedded = false;     // a string that carries an object's CIM-XML text (method parameters)
};

// A class (name, superclass, properties with types, method signatures as
// parameter classes) or an instance of one.
struct object {
  bool is_class = false;
  std::string class_name;
  std::string superclass;                 // classes only
  std::vector<std::string> derivation;    // filled by the repository
  std::string namespace_path;             // "root\cimv2", filled by the repository
  std::string server;                     // filled by the repository
  std::vector<property> props;
  std::vector<std::string> keys;          // instances: the class's key names (filled)
  bool singleton = false;
  // Classes: method name -> (input class, output class); either may be null.
  std::map<std::string, std::pair<std::shared_ptr<object>, std::shared_ptr<object>>> methods;

  property* find(std::string_view name);
  const property* find(std::string_view name) const;
  void set(std::string_view name, value v);
  // System properties (__CLASS, __PATH, __RELPATH ...) computed, others as held.
  bool get(std::string_view name, value* out) const;
  std::string relpath() const;
  std::string path() const;
  // A new instance of this class: its properties with their types, all null.
  std::shared_ptr<object> spawn_instance() const;
  // Equal class and user properties (system properties are computed).
  bool same_as(const object& o) const;
};

// "\\server\ns:Class.Key="v",K2=3", "Class=@", "Class": parsed; keys in name order.
struct object_path {
  std::string server;
  std::string namespace_path;
  std::string class_name;
  bool singleton = false;
  std::vector<std::pair<std::string, std::string>> keys;  // values unescaped
  // The relative path in canonical form (keys in name order, values quoted and escaped).
  std::string relpath() const;
};
bool parse_object_path(std::string_view text, object_path* out);

// The subset of WQL the engine sends.
struct wql_condition {
  std::string name;
  bool like = false;
  std::string value;
};
struct wql_query {
  enum kind_t { select, associators, references } kind = select;
  std::string class_name;          // select: "meta_class", "__NAMESPACE" or a class
  std::vector<wql_condition> conditions;  // joined by "and"
  bool superclass_null = false;    // meta_class: __superclass is null
  std::string superclass_is;       // meta_class: __superclass is 'X'
  std::string object_path;         // associators / references
  std::string result_class, assoc_class;
};
HRESULT parse_wql(std::string_view text, wql_query* out);
// WQL's LIKE: % any run, _ one character, [abc] [a-z] [^a] a set; without case.
bool wql_like(std::string_view text, std::string_view pattern);

// CIM-XML text of an object (DTD 2.0 element forms) and back.
struct text_options {
  bool include_qualifiers = false;
  bool include_class_origin = false;
  bool exclude_system_properties = false;
};
std::string to_xml(const object& o, const text_options& opt = {});
// Every CLASS and INSTANCE element of a document or fragment; false when it is not one.
bool from_xml(std::string_view text, std::vector<std::shared_ptr<object>>* out, std::string* why = nullptr);

// A computed class of one namespace. Holds no state of its own.
class provider {
 public:
  virtual ~provider() = default;
  virtual HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) = 0;
  virtual HRESULT get(const object_path& path, std::shared_ptr<object>* out);  // default: enumerate and match keys
  virtual HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                         std::shared_ptr<object>* out) {
    return WBEM_E_NOT_SUPPORTED;
  }
  virtual HRESULT put(const object& instance) { return WBEM_E_NOT_SUPPORTED; }
  virtual HRESULT remove(const object_path& path) { return WBEM_E_NOT_SUPPORTED; }
};

// Registers a provider for (this host root, namespace, class) for the handle's life.
class provider_scope {
 public:
  provider_scope(std::string namespace_path, std::string class_name, std::shared_ptr<provider> p);
  ~provider_scope();
  provider_scope(const provider_scope&) = delete;
  provider_scope& operator=(const provider_scope&) = delete;

 private:
  std::string _key;
};
// How many providers are registered (for tests' leftover checks).
size_t registered_providers();
// Whether the virtualization namespaces' classes have been made (on their first query).
bool virtualization_schema_made();

// A job of `job_class` (key "InstanceID") whose JobState follows the script, one
// step per fetch; its path, for a method's "Job" output.
struct job_step {
  int32_t state = 7;
  int32_t error_code = 0;
  std::string error_description;
};
std::string add_job(std::string_view namespace_path, std::string_view id, const std::vector<job_step>& script,
                    std::string_view job_class = "CIM_ConcreteJob");

// Forward-only result of a query.
class enumerator {
 public:
  // S_OK with an object, WBEM_S_FALSE at the end, or a failure.
  HRESULT next(std::shared_ptr<object>* out);
  HRESULT reset() { return WBEM_E_INVALID_OPERATION_FORWARD_ONLY; }
  static constexpr HRESULT WBEM_E_INVALID_OPERATION_FORWARD_ONLY = int32_t(0x80041016);

 private:
  friend class services;
  std::vector<std::shared_ptr<object>> _items;
  size_t _at = 0;
  HRESULT _step_fault = S_OK;
};

// One connection to one namespace (IWbemServices).
struct remote_link;

class services {
 public:
  // host "." or empty or this computer's name is local (the caller's own
  // identity; user and password unused); another name is looked up in
  // hosts.cfg and its cimd checks user and password (WBEM_E_ACCESS_DENIED),
  // RPC_S_SERVER_UNAVAILABLE when it is in no table or does not answer.
  // The password is not kept.
  static HRESULT connect(const char* host, const char* user, const char* password, const char* namespace_path,
                         std::shared_ptr<services>* out);
  HRESULT exec_query(std::string_view wql, std::unique_ptr<enumerator>* out);
  HRESULT get_object(std::string_view path, std::shared_ptr<object>* out);
  HRESULT put(const object& instance);
  // DeleteInstance: through the class's provider (instances of the files stay).
  HRESULT delete_instance(std::string_view path);
  HRESULT exec_method(std::string_view path, std::string_view method, const object* in, std::shared_ptr<object>* out);
  const std::string& namespace_path() const { return _ns; }
  const std::string& server() const { return _server; }

 private:
  friend int serve_peer(int fd);
  friend HRESULT connect_remote(const std::string& root, const std::string& host, const char* user,
                                const char* password, const std::string& ns, std::shared_ptr<services>* out);
  std::string _root, _ns, _server;
  std::shared_ptr<remote_link> _remote;  // set when the namespace is another host's
  HRESULT _fault(std::string_view op, std::string_view cls) const;
  HRESULT _class(std::string_view name, std::shared_ptr<object>* out);
  HRESULT _instances(std::string_view cls, std::vector<std::shared_ptr<object>>* out);
  std::vector<std::shared_ptr<object>> _all_classes();
  void _stamp(object& o);
};

// cimd's side of one peer's connection: the authentication request first
// (user and password checked by this host's network logon, nothing else read
// before), then requests until the peer closes. Every frame's size is bounded
// before it is read. Answers 0 when the peer closed, -1 on a broken or refused peer.
int serve_peer(int fd);
// The largest frame cimd reads before and after authentication.
inline constexpr uint32_t max_logon_frame = 4096;
inline constexpr uint32_t max_frame = 16u << 20;

}  // namespace cim
