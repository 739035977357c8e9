#include "replication/rep_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "replication/scenario_stats.h"
#include "tlog/zktr.h"
#include "transport/zlib_zk.h"
#include "utl/content_map.h"
#include "utl/file_manipulation.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void append_child(xml_item_c* parent, xml_item_c* child) { generic_links_n::link_before(child, parent, nullptr); }

}  // namespace

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// True when name is a path below dir (either separator) with no "." or ".." step.
bool names_file_in(const std::string& dir, const char* name) {
  std::string base = dir;
  while (!base.empty() && is_separator(base.back())) base.pop_back();
  const std::string path = name;
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      !is_separator(path[base.size()]))
    return false;
  size_t start = base.size() + 1;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string step = path.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

spool_file_c::spool_file_c(rep_spool_c* spool, const char* path, uint32_t holders)
    : _spool(spool), _name(path ? path : ""), _holders(holders) {}

spool_file_c::~spool_file_c() = default;

uint32_t spool_file_c::holders() {
  mtk_lock_c l(&_lock);
  return _holders;
}

void spool_file_c::add_holder() {
  mtk_lock_c l(&_lock);
  ++_holders;
}

void spool_file_c::release() { _release(true); }
void spool_file_c::release_do_not_delete_file() { _release(false); }

void spool_file_c::_release(bool delete_file) {
  {
    mtk_lock_c l(&_lock);
    if (_holders == 0) return;
    if (--_holders != 0) return;
  }
  if (_spool) _spool->_forget(this, delete_file);
  delete this;
}

z_spool_file_c::z_spool_file_c(rep_spool_c* spool, const z_file_c& message, uint32_t holders, content_map_c* map)
    : spool_file_c(spool, message.file_name(), holders), _message(message), _map(map) {}

z_spool_file_c::~z_spool_file_c() { delete _map; }

rep_spool_c::rep_spool_c(scenario_conf_c* conf, uint64_t host_index, const char* directory, spool_stats_c* stats)
    : _conf(conf), _host_index(host_index), _stats(stats), _directory(directory ? directory : "") {}

rep_spool_c::~rep_spool_c() {
  std::vector<spool_file_c*> files;
  {
    mtk_lock_c l(&_lock);
    files.swap(_files);
  }
  for (spool_file_c* f : files) delete f;
}

std::string rep_spool_c::directory() {
  mtk_lock_c l(&_lock);
  return _directory;
}

void rep_spool_c::set_directory(const char* directory) {
  mtk_lock_c l(&_lock);
  _directory = directory ? directory : "";
}

void rep_spool_c::_report(const char* id, const std::vector<std::string>& params) {
  if (_notify) _notify(_notify_context, id, params);
}

void rep_spool_c::_add(spool_file_c* file) {
  mtk_lock_c l(&_lock);
  _files.push_back(file);
  if (_stats) _stats->increase_size(file_size(file->name()));
}

void rep_spool_c::_forget(spool_file_c* file, bool delete_file) {
  ZKTR_ENTRY("rep_spool_c::_forget");
  mtk_lock_c l(&_lock);
  auto it = std::find(_files.begin(), _files.end(), file);
  if (it == _files.end()) return;
  _files.erase(it);
  if (_stats) _stats->decrease_size(file_size(file->name()));
  if (delete_file && !file->name().empty() && !file_manipulation_n::remove_path(file->name().c_str()))
    ZKTR_PRINT(TR_DEBUG, "Spool file %s was not removed\n", file->name().c_str());
}

spool_file_c* rep_spool_c::add_file_to_spool(const char* path) {
  auto* f = new spool_file_c(this, path, 1);
  _add(f);
  return f;
}

z_spool_file_c* rep_spool_c::add_z_file_to_spool(const z_file_c& message, uint32_t holders) {
  auto* f = new z_spool_file_c(this, message, holders);
  _add(f);
  return f;
}

z_spool_file_c* rep_spool_c::add_z_file_to_spool(int32_t kind, const char* path, z_data_c* values, uint32_t holders,
                                                 int32_t compressed, int32_t route, uint64_t recipient) {
  z_file_c message(kind, path, route, recipient);
  message.set_compr(compressed);
  if (values && message.data()) message.data()->copy(*values);
  return add_z_file_to_spool(message, holders);
}

z_spool_file_c* rep_spool_c::add_z_file_to_spool(int32_t kind, content_map_c* map, z_data_c* values,
                                                 uint32_t holders) {
  z_file_c message(kind, map, 'A', 0);
  if (values && message.data()) message.data()->copy(*values);
  auto* f = new z_spool_file_c(this, message, holders, map);
  _add(f);
  return f;
}

z_spool_file_c* rep_spool_c::compress_z_file(z_spool_file_c* file, uint32_t holders) {
  ZKTR_ENTRY("rep_spool_c::compress_z_file");
  if (!file) return nullptr;
  if (_stop.signaled()) {
    _report("ER00013", {file->name()});
    return nullptr;
  }
  zlib_zk_c zk(nullptr);
  utl_stream_c out;
  if (!zk.compress(file->name().c_str(), &out) || out.length() == 0) {
    _report("ER00012", {file->name()});
    return nullptr;
  }
  z_file_c message(file->message());
  message.name().truncate(0);
  message.name() << out.c_str();
  message.set_compr(z_file_c::compr_package);
  return add_z_file_to_spool(message, holders);
}

spool_file_c* rep_spool_c::find_file_by_name(const char* name) {
  if (!name) return nullptr;
  mtk_lock_c l(&_lock);
  for (spool_file_c* f : _files)
    if (f->name() == name) return f;
  return nullptr;
}

size_t rep_spool_c::count() {
  mtk_lock_c l(&_lock);
  return _files.size();
}

// The limits of the spool come with its size check; until then every size is permitted.
bool rep_spool_c::is_current_spool_size_permitted() { return true; }

bool rep_spool_c::to_xml(xml_item_c* element) {
  if (!element) return false;
  mtk_lock_c l(&_lock);
  for (spool_file_c* f : _files) {
    auto* item = new xml_item_c("File");
    item->set_attribute("Name", f->name().c_str());
    item->set_attribute("Holders", static_cast<unsigned int>(f->holders()));
    if (auto* z = dynamic_cast<z_spool_file_c*>(f)) {
      auto* message = new xml_item_c("Message");
      append_child(item, message);
      if (!z->message().to_xml(message)) {
        delete item;
        return false;
      }
    }
    append_child(element, item);
  }
  return true;
}

bool rep_spool_c::from_xml(xml_item_c* element) {
  ZKTR_ENTRY("rep_spool_c::from_xml");
  if (!element) return false;
  const std::string dir = directory();
  for (xml_item_c* item = element->first_child_item(); item; item = item->next_sibling_item()) {
    const char* name = item->attribute_text("Name");
    labeled_value_c* holders = item->find_attribute("Holders");
    if (!item->name_equals("File") || !name || !*name || !holders || holders->as_uint() == 0) {
      ZKTR_PRINT(TR_ERROR, "Unexpected spool entry %s\n", item->name() ? item->name() : "");
      return false;
    }
    // The last release deletes the file: a saved entry must name a file of
    // this spool, never one elsewhere (a damaged or edited state file).
    if (!names_file_in(dir, name)) {
      ZKTR_PRINT(TR_ERROR, "Spool entry %s is not in the spool %s\n", name, dir.c_str());
      return false;
    }
    if (find_file_by_name(name)) continue;
    xml_item_c* message = item->first_child_item();
    if (message) {
      z_file_c z;
      if (!message->name_equals("Message") || !z.from_xml(message)) return false;
      z.name().truncate(0);
      z.name() << name;
      add_z_file_to_spool(z, holders->as_uint());
    } else {
      auto* f = new spool_file_c(this, name, holders->as_uint());
      _add(f);
    }
  }
  return true;
}
