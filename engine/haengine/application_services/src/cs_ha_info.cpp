// The control-service record of the host HA information.
#include "application_services/cs_ha_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "application_discovery/zk_cs_discovery.h"
#include "network_services/service_mng.h"
#include "platform/engine_version.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// A decimal number of at most INT_MAX; false for anything else.
bool cs_record_number(const std::string& text, int* out) {
  if (text.empty() || text.size() > 10) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT_MAX) return false;
  *out = int(v);
  return true;
}

bool cs_record_read_file(const std::string& engine_path, std::string* text) {
  std::string host;
  if (!plat::map_engine_path(engine_path, &host, false)) return false;
  plat::unique_fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) > cs_ha_info_imp_c::config_limit)
    return false;
  text->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = ::read(fd.get(), text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  text->resize(got);
  return true;
}

void cs_record_add(std::vector<message_c>& messages, message_c m) {
  ZKTR_ENTRY("cs_ha_info_imp_c::verify");
  ZKTR_PRINT(TR_ERROR, "%s: %s\n", m.id(), m.text());
  messages.push_back(std::move(m));
}

// The message with (label, host) of each record it names.
message_c cs_record_message(const char* id, std::initializer_list<const std::string*> args) {
  message_c m(id);
  for (const std::string* a : args) m << a->c_str();
  return m;
}

}  // namespace

// ----- the version rule and the configuration file

int cs_ha_info_imp_c::check_version(const std::string& version) {
  const size_t first = version.find('.');
  if (first == std::string::npos) return -2;
  const size_t second = version.find('.', first + 1);
  if (second == std::string::npos) return -2;
  int major = 0, minor = 0;
  if (!cs_record_number(version.substr(0, first), &major) ||
      !cs_record_number(version.substr(first + 1, second - first - 1), &minor))
    return -2;
  return major > 12 || (major == 12 && minor >= 5) ? 0 : -1;
}

bool cs_ha_info_imp_c::read_config(const std::string& text, const std::string& file, config_s* out) {
  ZKTR_ENTRY("cs_ha_info_imp_c::read_config");
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), true, true) || !tree.root()) return false;
  xml_item_c* holder = tree.root()->first_child_item();
  for (xml_item_c* c = holder ? holder->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    if (!c->name_equals("add")) {
      ZKTR_PRINT(TR_WARNING, "Configuration file %s has unknown tag %s\n", file.c_str(), c->name());
      continue;
    }
    const char* key = c->attribute_text("key");
    if (!key) {
      ZKTR_PRINT(TR_WARNING, "Configuration file %s has unknown structure: node 'add' doesn't have 'key' attribute\n",
                 file.c_str());
      continue;
    }
    const std::string k = key;
    if (k != "vq_prefix" && k != "vq_port" && k != "man_version") continue;
    const char* value = c->attribute_text("value");
    if (!value) {
      ZKTR_PRINT(TR_WARNING, "Configuration file %s has unknown structure: key '%s' doesn't have 'value' attribute\n",
                 file.c_str(), key);
      continue;
    }
    if (k == "vq_prefix") {
      out->prefix = value;
    } else if (k == "man_version") {
      out->man_version = value;
    } else {
      int port = 0;
      if (!cs_record_number(value, &port) || port > 0xFFFF) {
        ZKTR_PRINT(TR_WARNING, "Configuration file %s has a port that is no port: %s\n", file.c_str(), value);
        continue;
      }
      out->port = uint16_t(port);
    }
  }
  return true;
}

// ----- gathering

void cs_ha_info_imp_c::reset() {
  host.clear();
  service.clear();
  rep_version.clear();
  man_version.clear();
  path.clear();
  start_type = 4;
  running = false;
  prefix.clear();
  port = 0;
}

void cs_ha_info_imp_c::touch() {
  ZKTR_ENTRY("cs_ha_info_imp_c::touch");
  if (init_count > 0) {
    ZKTR_PRINT(TR_NOTE, "CS HA info is initialised %d times\n", int(init_count + 1));
    reset();
  }
  ++init_count;
}

void cs_ha_info_imp_c::init_serv() {
  ZKTR_ENTRY("cs_ha_info_imp_c::init_serv");
  service_mng_c scm;
  string_list_c found;
  utl_stream_c err;
  scm.enum_services_str(service_name, found, err, true);
  if (err.length()) {
    ZKTR_PRINT(TR_ERROR, "Unable to read service name: %s\n", err.c_str());
    return;
  }
  if (found.num_strings() != 1) {
    ZKTR_PRINT(TR_ERROR, "Illegal configuration of Control Service\n");
    return;
  }
  service = found.first_string();
  bool failed = false;
  utl_stream_c type_err;
  uint32_t type = 4;
  scm.is_auto_start(service.c_str(), &failed, type_err, &type);
  if (failed)
    ZKTR_PRINT(TR_ERROR, "Unable to define start type of service %s: %s\n", service.c_str(), type_err.c_str());
  else
    start_type = int32_t(type);
  int state = 0;
  utl_stream_c state_err;
  if (scm.get_service_state(service.c_str(), &state, state_err))
    running = state == 2 || state == 4;
  else
    ZKTR_PRINT(TR_ERROR, "Unable to define state of service %s: %s\n", service.c_str(), state_err.c_str());
  ZKTR_PRINT(TR_DEBUG, "Service %s is %s, start type %s\n", service.c_str(), running ? "running" : "stopped",
             service_mng_c::service_start_type_str(uint32_t(start_type)));
}

void cs_ha_info_imp_c::init_path() {
  ZKTR_ENTRY("cs_ha_info_imp_c::init_path");
  utl_stream_c dir;
  if (!zk_cs_c::get_cs_path(dir)) {
    ZKTR_PRINT(TR_ERROR, "Unable to define CS installation path\n");
    return;
  }
  path = dir.c_str();
  const std::string file = path + "vq_man.exe.config";
  std::string text;
  config_s config;
  if (!cs_record_read_file(file, &text) || !read_config(text, file, &config)) {
    ZKTR_PRINT(TR_ERROR, "Unable to load configuration file %s\n", file.c_str());
    return;
  }
  prefix = config.prefix;
  port = config.port;
  man_version = config.man_version;
  ZKTR_PRINT(TR_DEBUG, "CS path is %s, CS version is %s, CS configuration is %s:%d\n", path.c_str(),
             man_version.c_str(), prefix.c_str(), int(port));
}

// ----- comparison

int cs_ha_info_imp_c::verify_path(const cs_ha_info_imp_c& other, std::vector<message_c>& messages) const {
  ZKTR_ENTRY("cs_ha_info_imp_c::verify_path");
  const std::string mine = message_c("IG00221").text(), theirs = message_c("IG00222").text();
  if (path.empty()) cs_record_add(messages, cs_record_message("EM02004", {&mine, &host}));
  if (other.path.empty()) cs_record_add(messages, cs_record_message("EM02004", {&theirs, &other.host}));
  if (path.empty() || other.path.empty()) return -1;
  if (path_n::pathcmp(path.c_str(), other.path.c_str()) == 0) return 0;
  ZKTR_PRINT(TR_ERROR, "%s: %s is not equal to %s\n", "Installation path", path.c_str(), other.path.c_str());
  cs_record_add(messages, cs_record_message("EM02003", {&mine, &host, &theirs, &other.host}));
  return -1;
}

int cs_ha_info_imp_c::verify_vers(const cs_ha_info_imp_c& other, std::vector<message_c>& messages) const {
  ZKTR_ENTRY("cs_ha_info_imp_c::verify_vers");
  const std::string mine = message_c("IG00221").text(), theirs = message_c("IG00222").text();
  const cs_ha_info_imp_c* records[] = {this, &other};
  const std::string* labels[] = {&mine, &theirs};
  int result = 0;
  bool engine_ok[2] = {false, false}, cs_ok[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const cs_ha_info_imp_c& r = *records[i];
    if (r.rep_version.empty()) {
      cs_record_add(messages, cs_record_message("EM02007", {labels[i], &r.host}));
      result = -1;
    } else if (check_version(r.rep_version) != 0) {
      cs_record_add(messages, cs_record_message("EM02001", {labels[i], &r.host}));
      result = -1;
    } else {
      engine_ok[i] = true;
    }
  }
  if (engine_ok[0] && engine_ok[1] && rep_version != other.rep_version)
    cs_record_add(messages, cs_record_message("WM02002", {&host, &other.host}));
  for (int i = 0; i < 2; ++i) {
    const cs_ha_info_imp_c& r = *records[i];
    if (r.path.empty()) {
      result = -1;
    } else if (r.man_version.empty()) {
      cs_record_add(messages, cs_record_message("EM02009", {labels[i], &r.host}));
      result = -1;
    } else if (check_version(r.man_version) != 0) {
      cs_record_add(messages, cs_record_message("EM02005", {labels[i], &r.host}));
      result = -1;
    } else {
      cs_ok[i] = true;
    }
  }
  if (cs_ok[0] && cs_ok[1] && man_version != other.man_version)
    cs_record_add(messages, cs_record_message("WM02006", {&mine, &host, &theirs, &other.host}));
  return result;
}

int cs_ha_info_imp_c::verify_conf(const cs_ha_info_imp_c& other, std::vector<message_c>& messages) const {
  ZKTR_ENTRY("cs_ha_info_imp_c::verify_conf");
  const std::string mine = message_c("IG00221").text(), theirs = message_c("IG00222").text();
  const cs_ha_info_imp_c* records[] = {this, &other};
  const std::string* labels[] = {&mine, &theirs};
  bool has_prefix[2], has_port[2];
  for (int i = 0; i < 2; ++i) {
    const cs_ha_info_imp_c& r = *records[i];
    has_prefix[i] = !r.path.empty() && !r.prefix.empty();
    if (!r.path.empty() && r.prefix.empty())
      cs_record_add(messages, cs_record_message("EM02011", {labels[i], &r.host}));
  }
  const bool prefixes_equal = has_prefix[0] && has_prefix[1] && prefix == other.prefix;
  if (has_prefix[0] && has_prefix[1] && !prefixes_equal) {
    ZKTR_PRINT(TR_ERROR, "%s: %s and %s\n", "Prefix", prefix.c_str(), other.prefix.c_str());
    cs_record_add(messages, cs_record_message("EM02013", {&mine, &host, &theirs, &other.host}));
  }
  for (int i = 0; i < 2; ++i) {
    const cs_ha_info_imp_c& r = *records[i];
    has_port[i] = !r.path.empty() && r.port != 0;
    if (!r.path.empty() && r.port == 0) cs_record_add(messages, cs_record_message("EM02012", {labels[i], &r.host}));
  }
  const bool ports_equal = has_port[0] && has_port[1] && port == other.port;
  if (has_port[0] && has_port[1] && !ports_equal) {
    ZKTR_PRINT(TR_ERROR, "%s: %u and %u\n", "Port", unsigned(port), unsigned(other.port));
    cs_record_add(messages, cs_record_message("EM02014", {&mine, &host, &theirs, &other.host}));
  }
  return prefixes_equal && ports_equal ? 0 : -1;
}

// ----- the record

cs_ha_info_c::cs_ha_info_c() : _imp(std::make_unique<cs_ha_info_imp_c>()) {
  ZKTR_ENTRY("cs_ha_info_c::cs_ha_info_c");
  ZKTR_PRINT(TR_DEBUG, "Instance of cs_ha_info_c is created\n");
}

cs_ha_info_c::~cs_ha_info_c() {
  ZKTR_ENTRY("cs_ha_info_c::~cs_ha_info_c");
  ZKTR_PRINT(TR_DEBUG, "Instance of cs_ha_info_c is destroyed\n");
}

void cs_ha_info_c::init() {
  ZKTR_ENTRY("cs_ha_info_c::init");
  _imp->touch();
  _imp->init_serv();
  _imp->init_path();
  _imp->rep_version = plat::engine_version();
}

bool cs_ha_info_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* item = new xml_item_c("vq_man");
  item->set_attribute("service", _imp->service.c_str());
  item->set_attribute("path", _imp->path.c_str());
  item->set_attribute("rep_version", _imp->rep_version.c_str());
  item->set_attribute("man_version", _imp->man_version.c_str());
  item->set_attribute("is_run", _imp->running ? "1" : "0");
  item->set_attribute("prefix", _imp->prefix.c_str());
  item->set_attribute("start_type", static_cast<int>(_imp->start_type));
  item->set_attribute("port", static_cast<unsigned int>(_imp->port));
  if (xml_tree_attach(item, parent)) return true;
  delete item;
  return false;
}

bool cs_ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("cs_ha_info_c::read_from_xml");
  xml_item_c* item = start ? xml_tree_find(start, "vq_man", true) : nullptr;
  if (!item) {
    ZKTR_PRINT(TR_ERROR, "XML document is corrupted: unable to read '%s'\n", "vq_man");
    return false;
  }
  auto text = [&](const char* name, std::string& out) {
    const char* t = item->attribute_text(name);
    if (!t) ZKTR_PRINT(TR_ERROR, "XML document is corrupted: unable to read '%s'\n", name);
    out = t ? t : "";
    return t;
  };
  cs_ha_info_imp_c& r = *_imp;
  text("rep_version", r.rep_version);
  text("man_version", r.man_version);
  text("service", r.service);
  text("path", r.path);
  std::string value;
  r.start_type = text("start_type", value) ? int32_t(std::strtol(value.c_str(), nullptr, 10)) : 4;
  r.running = text("is_run", value) && std::strtol(value.c_str(), nullptr, 10) != 0;
  text("prefix", r.prefix);
  r.port = text("port", value) ? uint16_t(std::strtoul(value.c_str(), nullptr, 10)) : 0;
  return true;
}

void cs_ha_info_c::set_host(const char* host) {
  if (host) _imp->host = host;
}

void cs_ha_info_c::get_service_info(std::string& name, int32_t* start_type, bool* running) const {
  name = _imp->service.substr(0, 255);
  if (start_type) *start_type = _imp->start_type;
  if (running) *running = _imp->running;
}

int cs_ha_info_c::verify(const cs_ha_info_c& other, std::vector<message_c>& messages) const {
  ZKTR_ENTRY("cs_ha_info_c::verify");
  return _imp->verify_path(*other._imp, messages) + _imp->verify_vers(*other._imp, messages) +
         _imp->verify_conf(*other._imp, messages);
}
