// The simulated host's XenAPI methods: requests decoded by xmlrpc-c, the
// session, the generic getters and setters of every class, and the calls
// that change the world.
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "xenapi_sim/xenapi_sim.h"

namespace xenapi_sim {

namespace {

// The classes the host knows, as the API spells them (matched in any case).
const char* const classes[] = {"pool", "host", "host_metrics", "host_cpu", "SR", "VDI", "VM", "VBD", "VIF",
                               "network", "VM_guest_metrics", "VM_metrics", "PBD", "PIF"};

// Enough for text between tags, the one place this file puts it. Each character is looked at once,
// so the ampersand of an escape just written is not escaped again.
std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else o += c;
  }
  return o;
}

// Gives 64 lower-case digits. The log-in compares them as plain text with the stored hash, so the
// case of the letters counts.
std::string hex_sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* x = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high half of the byte comes first: 0x4f gives "4", then "f".
    out += x[c >> 4];
    out += x[c & 15];
  }
  return out;
}

// Writes a value by its kind. Items of lists and values of maps are plain strings, so they go out
// as text whatever they were when they came in.
std::string value_xml(const value_s& v) {
  switch (v.kind) {
    case value_s::boolean:
      // Only "1" and "true" in any case count as true; an empty string, as a field left out at a
      // create has, goes out as 0.
      return "<value><boolean>" + std::string(v.s == "1" || !strcasecmp(v.s.c_str(), "true") ? "1" : "0") +
             "</boolean></value>";
    case value_s::list: {
      std::string out = "<value><array><data>";
      for (const std::string& i : v.items) out += text_value(i);
      return out + "</data></array></value>";
    }
    case value_s::map: {
      std::string out = "<value><struct>";
      for (const auto& [k, e] : v.entries) out += "<member><name>" + escape(k) + "</name>" + text_value(e) + "</member>";
      return out + "</struct></value>";
    }
    default:
      return text_value(v.s);
  }
}

// The kind stays at value_s's default, which is text.
value_s text(const std::string& s) {
  value_s v;
  v.s = s;
  return v;
}

value_s list(std::vector<std::string> items) {
  value_s v;
  v.kind = value_s::list;
  v.items = std::move(items);
  return v;
}

// A decoded parameter value; nested structs become string maps. Its shown
// form keeps the request's order and kinds: "[a,b]", "{k=v,m={}}".
void decode(xmlrpc_env* env, xmlrpc_value* x, value_s* out, std::map<std::string, value_s>* members, bool* is_struct,
            int depth) {
  // Scalars end up as a string in s, and numbers keep the kind text, so the setters treat 5 and
  // "5" alike. Only the call for a whole parameter passes members and is_struct; nested calls pass
  // null for both.
  switch (xmlrpc_value_type(x)) {
    case XMLRPC_TYPE_STRING: {
      const char* s = nullptr;
      xmlrpc_read_string(env, x, &s);
      // The library hands over a copy that the caller must free, and s stays null when the read
      // fails.
      if (s) {
        out->s = s;
        std::free(const_cast<char*>(s));
      }
      out->shown = out->s;
      break;
    }
    case XMLRPC_TYPE_BOOL: {
      xmlrpc_bool b = 0;
      xmlrpc_read_bool(env, x, &b);
      out->kind = value_s::boolean;
      out->s = out->shown = b ? "1" : "0";
      break;
    }
    case XMLRPC_TYPE_INT: {
      int i = 0;
      xmlrpc_read_int(env, x, &i);
      out->s = out->shown = std::to_string(i);
      break;
    }
    case XMLRPC_TYPE_I8: {
      xmlrpc_int64 i = 0;
      xmlrpc_read_i8(env, x, &i);
      out->s = out->shown = std::to_string(i);
      break;
    }
    case XMLRPC_TYPE_DOUBLE: {
      double d = 0;
      xmlrpc_read_double(env, x, &d);
      char t[64];
      // 17 significant digits are enough to read the same double back; 0.1 becomes
      // 0.10000000000000001.
      std::snprintf(t, sizeof t, "%.17g", d);
      out->s = out->shown = t;
      break;
    }
    case XMLRPC_TYPE_ARRAY: {
      out->kind = value_s::list;
      out->shown = "[";
      const int n = xmlrpc_array_size(env, x);
      for (int i = 0; i < n && !env->fault_occurred; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(env, x, static_cast<unsigned>(i), &item);
        if (!item) break;
        value_s v;
        // Bounds the recursion for deeply nested requests. A parameter is at depth 0 and values
        // down to depth 8 are decoded; anything inside those stays an empty text.
        if (depth < 8) decode(env, item, &v, nullptr, nullptr, depth + 1);
        // Only the string is kept, so an array within an array leaves an empty item here, while
        // shown still has its contents.
        out->items.push_back(v.s);
        out->shown += (i ? "," : "") + v.shown;
        // Reading an item took a reference to it, which is given back here.
        xmlrpc_DECREF(item);
      }
      out->shown += "]";
      break;
    }
    case XMLRPC_TYPE_STRUCT: {
      out->kind = value_s::map;
      if (is_struct) *is_struct = true;
      out->shown = "{";
      const int n = xmlrpc_struct_size(env, x);
      for (int i = 0; i < n && !env->fault_occurred; ++i) {
        xmlrpc_value *key = nullptr, *val = nullptr;
        xmlrpc_struct_read_member(env, x, static_cast<unsigned>(i), &key, &val);
        if (!key || !val) break;
        value_s k, v;
        decode(env, key, &k, nullptr, nullptr, depth + 1);
        if (depth < 8) decode(env, val, &v, nullptr, nullptr, depth + 1);
        // Entries keep the request's order and only the string of each value. The members map
        // below keeps the whole value, which _create needs for a map such as other_config.
        out->entries.emplace_back(k.s, v.s);
        out->shown += (i ? "," : "") + k.s + "=" + v.shown;
        if (members) (*members)[k.s] = v;
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(val);
      }
      out->shown += "}";
      break;
    }
    // A type not listed above leaves the value an empty text and adds nothing to the log.
    default:
      break;
  }
}

std::string show(const value_s& v) { return v.shown; }

}  // namespace

// Takes 1 to 128 letters, digits, '-' and '_'. Callers append the name to a path, so a slash or a
// dot anywhere refuses it: "a.b" fails as "../x" does.
bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// In XML-RPC a value without a type element is a string, so numbers go out in this form too.
std::string text_value(const std::string& t) { return "<value>" + escape(t) + "</value>"; }

// value_xml is put in as it is, so it must already be a complete, escaped value element, as
// text_value and value_xml make it.
std::string success(const std::string& value_xml) {
  return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>Status</name>"
         "<value>Success</value></member><member><name>Value</name>" +
         value_xml + "</member></struct></value></param></params></methodResponse>";
}

// Unlike success, this takes raw strings and escapes them itself. The error code comes first, then
// its arguments.
std::string failure(const std::vector<std::string>& description) {
  std::string out =
      "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>Status</name>"
      "<value>Failure</value></member><member><name>ErrorDescription</name><value><array><data>";
  for (const std::string& d : description) out += text_value(d);
  return out + "</data></array></value></member></struct></value></param></params></methodResponse>";
}

// Random bytes, or, when the generator fails, a pattern from the counter: with _next at 1 the
// bytes run from 31 to 46. The counter moves on at each call, so the next pattern differs.
std::string host_c::_new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1)
    for (unsigned i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(_next * 31 + i);
  // 32 digits, 4 dashes and the closing zero take 37 of the 40 bytes.
  char t[40];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  ++_next;
  return t;
}

answer_s host_c::handle(const std::string& body) {
  answer_s a;
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  const char* method_name = nullptr;
  xmlrpc_value* array = nullptr;
  xmlrpc_parse_call(&env, body.data(), body.size(), &method_name, &array);
  // A body that is no call gets an XML-RPC fault, not the XenAPI's Failure, and reaches neither
  // the fault rules nor a method.
  if (env.fault_occurred) {
    _log(std::string("UNPARSED ") + (env.fault_string ? env.fault_string : ""));
    a.body = "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><int>" +
             std::to_string(env.fault_code) + "</int></value></member><member><name>faultString</name>" +
             text_value(env.fault_string ? env.fault_string : "") + "</member></struct></value></fault></methodResponse>";
    xmlrpc_env_clean(&env);
    return a;
  }
  const std::string method = method_name;
  // The parser allocated the name for the caller, so it is freed once copied.
  std::free(const_cast<char*>(method_name));
  std::vector<param_s> params;
  const int n = xmlrpc_array_size(&env, array);
  for (int i = 0; i < n && !env.fault_occurred; ++i) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(&env, array, static_cast<unsigned>(i), &item);
    if (!item) break;
    param_s p;
    decode(&env, item, &p.v, &p.members, &p.is_struct, 0);
    params.push_back(std::move(p));
    xmlrpc_DECREF(item);
  }
  xmlrpc_DECREF(array);
  xmlrpc_env_clean(&env);

  std::string line = method;
  // Parameter 1 of a log-in is the password, the only value masked.
  for (size_t i = 0; i < params.size(); ++i)
    line += " " + (method == "session.login_with_password" && i == 1 ? std::string("***") : show(params[i].v));
  // Decoding used locals only. From here the lock is held to the end, so the log line, the fault
  // count and the change to the world belong to one request at a time; the methods below rely on
  // it and take no lock themselves.
  std::lock_guard<std::mutex> g(_lock);
  _log(line);
  // The words of the matching line in faults.cfg: the method, the kind, then what the kind needs.
  // A fault is looked for before the session is checked, and each kind but pause answers without
  // touching the world.
  std::vector<std::string> rule;
  if (_take_fault(method, &rule)) {
    const std::string& kind = rule[1];
    if (kind == "error") {
      // Skips the method, the kind and the count: "VDI.destroy error 1 SOME_CODE x" is answered
      // with SOME_CODE and x.
      a.body = failure(std::vector<std::string>(rule.begin() + 3, rule.end()));
      return a;
    }
    if (kind == "in_use") {
      // Parameter 0 is the session, so parameter 1 is the object the call names.
      a.body = failure({"VDI_IN_USE", params.size() > 1 ? params[1].v.s : ""});
      return a;
    }
    if (kind == "http500") {
      a.how = answer_s::http500;
      return a;
    }
    if (kind == "close") {
      a.how = answer_s::close;
      return a;
    }
    // Does not return: the method still runs, and the wait is only handed to the caller in the
    // answer. Here word 2 is the milliseconds, not the count.
    if (kind == "pause") a.pause_ms = std::atoi(rule[2].c_str());
  }
  a.body = _dispatch(method, params);
  return a;
}

// Null when the reference is unknown or names an object of another class. A map's elements do not
// move, so the pointer holds until that object is erased.
object_s* host_c::_find(const std::string& cls, const std::string& ref) {
  auto it = _objects.find(ref);
  if (it == _objects.end() || strcasecmp(it->second.cls.c_str(), cls.c_str()) != 0) return nullptr;
  return &it->second;
}

// The view of a field that answers are built from: some values are worked out here and not stored.
// It returns a copy, so changing the result changes no object.
value_s host_c::_field(const object_s& o, const std::string& name) {
  if (name == "uuid") return text(o.uuid);
  // A machine's operations follow its power state, unless the world gives them.
  if (o.cls == "VM" && name == "allowed_operations" && !o.fields.count(name)) {
    // A machine without a power_state counts as halted, and a state not named below gets the
    // halted list too.
    const auto ps = o.fields.find("power_state");
    const std::string state = ps == o.fields.end() ? "Halted" : ps->second.s;
    if (state == "Running")
      return list({"clean_shutdown", "hard_shutdown", "clean_reboot", "hard_reboot", "suspend", "pause", "snapshot"});
    if (state == "Suspended") return list({"resume", "hard_shutdown"});
    if (state == "Paused") return list({"unpause", "hard_shutdown"});
    return list({"start", "clone", "copy", "export", "destroy", "snapshot"});
  }
  // A device's operations follow its machine's state and whether it is plugged.
  if ((o.cls == "VBD" || o.cls == "VIF") && name == "allowed_operations" && !o.fields.count(name)) {
    // A device whose machine is not found is treated like one whose machine is not running.
    const auto vm = _objects.find(_field(o, "VM").s);
    const bool running = vm != _objects.end() && _field(vm->second, "power_state").s == "Running";
    if (!running) return list({"attach"});
    return _field(o, "currently_attached").s == "1" ? list({"unplug", "unplug_force"}) : list({"plug"});
  }
  // A missing field reads as an empty text, so callers can use its string or items without a
  // check.
  const auto it = o.fields.find(name);
  // Being a copy, the stored list keeps "destroy", which shows again once the last VBD is gone.
  value_s v = it == o.fields.end() ? value_s{} : it->second;
  // A disk in use may not be destroyed.
  if (o.cls == "VDI" && name == "allowed_operations" && !_field(o, "VBDs").items.empty()) std::erase(v.items, "destroy");
  return v;
}

std::string host_c::_record(const object_s& o) {
  std::string out = "<value><struct><member><name>uuid</name>" + text_value(o.uuid) + "</member>";
  // Goes through _field rather than using v, so that a disk in use does not offer "destroy" here
  // either.
  for (const auto& [name, v] : o.fields)
    out += "<member><name>" + escape(name) + "</name>" + value_xml(_field(o, name)) + "</member>";
  // Derived operations are in no stored field, so the loop missed them. When the world gives them
  // they are already written, and a second member must not follow.
  if ((o.cls == "VM" || o.cls == "VBD" || o.cls == "VIF") && !o.fields.count("allowed_operations"))
    out += "<member><name>allowed_operations</name>" + value_xml(_field(o, "allowed_operations")) + "</member>";
  return out + "</struct></value>";
}

std::string host_c::_dispatch(const std::string& method, const std::vector<param_s>& params) {
  if (method == "session.login_with_password") {
    // Log-in is the one method without a session before its arguments. Parameters after the
    // password are ignored.
    if (params.size() < 2) return failure({"MESSAGE_PARAMETER_COUNT_MISMATCH", method, "2", std::to_string(params.size())});
    // An unknown user and a wrong password get the same answer.
    const auto u = _users.find(params[0].v.s);
    if (u == _users.end() || u->second != hex_sha256(params[1].v.s))
      return failure({"SESSION_AUTHENTICATION_FAILED", params[0].v.s, "Authentication failure"});
    const std::string ref = "OpaqueRef:" + _new_uuid();
    _sessions.insert(ref);
    return success(text_value(ref));
  }
  // Also ensures at least one parameter, which the count in _generic's want relies on.
  if (params.empty() || !_sessions.count(params[0].v.s))
    return failure({"SESSION_INVALID", params.empty() ? "" : params[0].v.s});
  if (method == "session.logout") {
    _sessions.erase(params[0].v.s);
    return success(text_value(""));
  }
  const size_t dot = method.find('.');
  if (dot == std::string::npos) return failure({"MESSAGE_METHOD_UNKNOWN", method});
  // Takes the spelling of the table, so "vm.get_all" becomes class VM; the comparisons further on
  // are exact. The part after the dot must match in case.
  std::string cls;
  for (const char* c : classes)
    if (!strcasecmp(c, method.substr(0, dot).c_str())) cls = c;
  if (cls.empty()) return failure({"MESSAGE_METHOD_UNKNOWN", method});
  return _generic(cls, method.substr(dot + 1), params);
}

std::string host_c::_generic(const std::string& cls, const std::string& op, const std::vector<param_s>& params) {
  const std::string method = cls + "." + op;
  // Counts arguments without the session: want(1) passes with two parameters. An empty string
  // means the count is right.
  auto want = [&](size_t n) -> std::string {
    if (params.size() == n + 1) return "";
    return failure({"MESSAGE_PARAMETER_COUNT_MISMATCH", method, std::to_string(n), std::to_string(params.size() - 1)});
  };
  // arg(0) is the parameter after the session. It checks no range, so the count must be checked
  // before it is used.
  auto arg = [&](size_t i) -> const std::string& { return params[i + 1].v.s; };
  // The calls down to create name no existing object, so they come before the lookup of one.
  if (op == "get_all" || op == "get_all_records") {
    if (std::string e = want(0); !e.empty()) return e;
    std::string out = op == "get_all" ? "<value><array><data>" : "<value><struct>";
    for (const auto& [ref, o] : _objects) {
      if (o.cls != cls) continue;
      out += op == "get_all" ? text_value(ref) : "<member><name>" + escape(ref) + "</name>" + _record(o) + "</member>";
    }
    return success(out + (op == "get_all" ? "</data></array></value>" : "</struct></value>"));
  }
  if (op == "get_by_uuid") {
    if (std::string e = want(1); !e.empty()) return e;
    for (const auto& [ref, o] : _objects)
      if (o.cls == cls && o.uuid == arg(0)) return success(text_value(ref));
    return failure({"UUID_INVALID", cls, arg(0)});
  }
  // Names need not be unique, so the answer is a list, and an empty one when nothing matches,
  // where get_by_uuid fails.
  if (op == "get_by_name_label") {
    if (std::string e = want(1); !e.empty()) return e;
    std::string out = "<value><array><data>";
    for (const auto& [ref, o] : _objects)
      if (o.cls == cls && _field(o, "name_label").s == arg(0)) out += text_value(ref);
    return success(out + "</data></array></value>");
  }
  if (op == "create") {
    if (std::string e = want(1); !e.empty()) return e;
    if (!params[1].is_struct) return failure({"FIELD_TYPE_ERROR", "args"});
    return _create(cls, params[1].members);
  }
  // From here on each call names an object in its first argument.
  if (params.size() < 2) return failure({"MESSAGE_PARAMETER_COUNT_MISMATCH", method, "1", "0"});
  object_s* o = _find(cls, arg(0));
  if (!o) return failure({"HANDLE_INVALID", cls, arg(0)});
  if (op == "get_record") {
    if (std::string e = want(1); !e.empty()) return e;
    return success(_record(*o));
  }
  if (op == "destroy") {
    if (std::string e = want(1); !e.empty()) return e;
    return _destroy(*o);
  }
  // Machines and their devices come before the general getters and setters; an empty answer means
  // the call is not one of theirs.
  if (std::string r = _machine_call(cls, op, *o, params); !r.empty()) return r;
  if (cls == "host" && op == "compute_free_memory") {
    if (std::string e = want(1); !e.empty()) return e;
    object_s* m = _find("host_metrics", _field(*o, "metrics").s);
    return success(text_value(m ? _field(*m, "memory_free").s : "0"));
  }
  if (op.compare(0, 4, "get_") == 0) {
    if (std::string e = want(1); !e.empty()) return e;
    const std::string name = op.substr(4);
    // These values and the uuid are not among the stored fields, so they are let past the check
    // below. Any other field the object lacks makes the getter an unknown method.
    const bool derived = name == "allowed_operations" && (cls == "VM" || cls == "VBD" || cls == "VIF");
    if (name != "uuid" && !derived && !o->fields.count(name))
      return failure({"MESSAGE_METHOD_UNKNOWN", method});
    return success(value_xml(_field(*o, name)));
  }
  if (op.compare(0, 4, "set_") == 0) {
    if (std::string e = want(2); !e.empty()) return e;
    const std::string name = op.substr(4);
    // A setter changes a field that exists and makes no new one.
    if (!o->fields.count(name)) return failure({"MESSAGE_METHOD_UNKNOWN", method});
    value_s& f = o->fields[name];
    const value_s& v = params[2].v;
    // The kinds must agree, save that a boolean field also takes text: "true" is stored as it came
    // and goes out as 1.
    if (f.kind != v.kind && !(f.kind == value_s::boolean && v.kind == value_s::text))
      return failure({"FIELD_TYPE_ERROR", name});
    f.s = v.s;
    f.items = v.items;
    f.entries = v.entries;
    _save();
    return success(text_value(""));
  }
  return failure({"MESSAGE_METHOD_UNKNOWN", method});
}

std::string host_c::_create(const std::string& cls, const std::map<std::string, value_s>& in) {
  // A member the request left out reads as an empty text.
  auto field = [&](const char* name) {
    const auto it = in.find(name);
    return it == in.end() ? value_s{} : it->second;
  };
  if (cls == "VM") return _create_machine(in);
  if (cls == "VBD" || cls == "VIF") return _create_device(cls, in);
  object_s o;
  o.cls = cls;
  o.uuid = _new_uuid();
  o.ref = "OpaqueRef:" + _new_uuid();
  if (cls == "VDI") {
    object_s* sr = _find("SR", field("SR").s);
    if (!sr) return failure({"HANDLE_INVALID", "SR", field("SR").s});
    const std::string size = field("virtual_size").s;
    // At most 15 digits keeps the number far inside a long long, so stoll below cannot throw. A
    // sign, a blank or an empty size is refused.
    if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789") != std::string::npos)
      return failure({"FIELD_TYPE_ERROR", "virtual_size"});
    if (!plain_name(sr->uuid)) return failure({"SR_BACKEND_FAILURE", "the SR's uuid names no folder"});
    const std::string dir = root + "/xenapi/sr/" + sr->uuid;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string file = dir + "/" + o.uuid;
    // The x makes the open fail if the file exists, so no other disk's contents can be cut off.
    FILE* f = std::fopen(file.c_str(), "wbx");
    // Growing the empty file with ftruncate gives it its full length without writing data.
    if (!f || ::ftruncate(fileno(f), std::stoll(size)) != 0) {
      if (f) std::fclose(f);
      return failure({"SR_BACKEND_FAILURE", "cannot make the disk's file"});
    }
    std::fclose(f);
    for (const char* n : {"name_label", "name_description", "type"}) o.fields[n] = text(field(n).s);
    for (const char* n : {"read_only", "sharable"}) {
      // The kind is forced, so a flag left out or sent as text is still a boolean; left out, it
      // reads as 0.
      value_s b = field(n);
      b.kind = value_s::boolean;
      o.fields[n] = b;
    }
    o.fields["SR"] = text(sr->ref);
    o.fields["virtual_size"] = text(size);
    o.fields["physical_utilisation"] = text("0");
    o.fields["VBDs"] = list({});
    o.fields["allowed_operations"] = list({"clone", "copy", "resize", "snapshot", "destroy", "forget"});
    value_s other = field("other_config");
    other.kind = value_s::map;
    o.fields["other_config"] = other;
    // An SR without this field gets it here as text, the default kind, and would not show its
    // disks as a list.
    sr->fields["VDIs"].kind = value_s::list;
    sr->fields["VDIs"].items.push_back(o.ref);
  } else if (cls == "network") {
    for (const char* n : {"name_label", "name_description"}) o.fields[n] = text(field(n).s);
    value_s other = field("other_config");
    other.kind = value_s::map;
    o.fields["other_config"] = other;
    // The two uuids above moved the counter on by two, so each network gets another name: with
    // _next at 2 on entry the bridge is xapi4.
    o.fields["bridge"] = text("xapi" + std::to_string(_next));
    o.fields["VIFs"] = list({});
    o.fields["PIFs"] = list({});
  } else {
    return failure({"MESSAGE_METHOD_UNKNOWN", cls + ".create"});
  }
  const std::string ref = o.ref;
  // Reached only when all checks have passed; a refused create returns earlier and stores no
  // object.
  _objects[ref] = o;
  _save();
  return success(text_value(ref));
}

std::string host_c::_destroy(object_s& o) {
  // A copy, because o is the map's own element and ends with the erase below.
  const std::string ref = o.ref;
  if (o.cls == "VDI") {
    // A disk with a VBD left is refused before anything changes; a network with a VIF is treated
    // the same way.
    if (!_field(o, "VBDs").items.empty()) return failure({"VDI_IN_USE", ref, "destroy"});
    object_s* sr = _find("SR", _field(o, "SR").s);
    // Without its SR the disk's record still goes, but no file is looked for.
    if (sr) {
      auto& items = sr->fields["VDIs"].items;
      std::erase(items, ref);
      // The result is not looked at, so a file already gone does not stop the destroy.
      if (plain_name(sr->uuid) && plain_name(o.uuid)) ::unlink((root + "/xenapi/sr/" + sr->uuid + "/" + o.uuid).c_str());
    }
  } else if (o.cls == "network") {
    if (!_field(o, "VIFs").items.empty()) return failure({"NETWORK_CONTAINS_VIF", ref});
  } else if (o.cls == "VM") {
    // Machines and devices are removed by their own methods, whose answer is final; the erase
    // below is for disks and networks.
    return _destroy_machine(o);
  } else if (o.cls == "VBD" || o.cls == "VIF") {
    return _destroy_device(o);
  } else {
    return failure({"MESSAGE_METHOD_UNKNOWN", o.cls + ".destroy"});
  }
  // o must not be used after this line.
  _objects.erase(ref);
  _save();
  return success(text_value(""));
}

}  // namespace xenapi_sim
