/*
 * Reads the shares of this host, writes them to an xml file, and makes the host's shares match a
 * list that arrives in the same form. Enumeration fills _shares with those whose folder lies below
 * a known root directory, noting for each the root index and where its relative path starts. A
 * sync reads the local shares afresh, loads the arrived xml, then walks both lists in one name
 * order to add, change, replace or remove. Arrived paths are relative and are joined to this
 * host's own root before use. The first error met is the one kept for the caller.
 */
#include "sync/shares_manager.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "network_services/cluster_shares.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/root_dir.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Longest text taken from a shares file.
constexpr size_t max_text = 64 * 1024;

// The child of that name, whatever its case.
const xml_item_c* child(const xml_item_c* item, const char* name) {
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (c->name() && strcasecmp(c->name(), name) == 0) return c;
  return nullptr;
}

// False means no such child or a text longer than max_text, and out is then left as it was. A
// child that is there but empty gives true and an empty string.
bool child_text(const xml_item_c* item, const char* name, std::string* out) {
  const xml_item_c* c = child(item, name);
  if (!c) return false;
  const char* t = c->text() ? c->text() : "";
  if (std::strlen(t) > max_text) return false;
  *out = t;
  return true;
}

}  // namespace

// ===== shares_manager_c

shares_manager_c::shares_manager_c(scenario_conf_c* conf, uint64_t host_index) : _conf(conf), _host_index(host_index) {
  if (_conf) {
    vkf_value_c v;
    _conf->get_scenario_data(scenario_row::scenario_id, v);
    // A failed lookup is no error here: the id keeps its initial value and save() writes that.
    if (!v.lookup_failed() && !v.is_error()) _scenario_id = v.as_uint();
  }
  _load_root_dirs();
}

shares_manager_c::~shares_manager_c() { _clean(); }

void shares_manager_c::_clean() {
  _shares.clear();
  _error_text.clear();
  _error_code = 0;
}

bool shares_manager_c::_load_root_dirs() {
  // The list is as long as the master's, so an index that arrives from the peer means the same
  // root here. With three roots on the master and two on this host the third entry is null, and
  // later lookups skip or refuse it.
  _roots.clear();
  if (!_conf) return false;
  const uint64_t n = _conf->master_root_dir_count();
  const uint64_t own = _conf->root_dir_count(_host_index);
  for (uint64_t i = 0; i < n; ++i) _roots.push_back(i < own ? _conf->get_root_dir(i, _host_index) : nullptr);
  return std::any_of(_roots.begin(), _roots.end(), [](const root_dir_c* r) { return r != nullptr; });
}

void shares_manager_c::_inform_on_err(uint32_t code) {
  // The first error wins until _clean() or _start_merge() empties the text. Later failures in one
  // merge are often results of the first, and must not hide it.
  if (!_error_text.empty()) return;
  _error_code = int32_t(code);
  char text[1024] = "";
  utl_n::get_last_error_string(text, int(code));
  // A code without a system text still gives a message, such as "error 1234"; an empty text would
  // read as no error above.
  _error_text = text[0] ? text : "error " + std::to_string(code);
}

bool shares_manager_c::enum_shares() {
  if (!_conf) return false;
  return _enum_file_shares();
}

bool shares_manager_c::_enum_file_shares() {
  ZKTR_ENTRY("shares_manager_c::_enum_file_shares");
  return _add_host_shares(true);
}

bool shares_manager_c::_find_share_root_dir(shared_folder_c& share) {
  // "E:/data/../x" is not below "E:/data": such a share belongs to no root.
  // Nor does a path with a NUL: the root comparison sees it as a C string.
  if (share.path.find('\0') != std::string::npos) return false;
  // Splits at both kinds of slash. The bound includes size() itself, where substr() is still valid
  // and gives an empty last part, so a trailing slash ends the loop normally.
  for (size_t at = 0; at <= share.path.size();) {
    const size_t end = share.path.find_first_of("/\\", at);
    const std::string part = share.path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The first root in index order that includes the path wins when roots are nested.
  for (size_t i = 0; i < _roots.size(); ++i) {
    const root_dir_c* r = _roots[i];
    if (!r || !r->path()) continue;
    if (!r->is_path_included(share.path.c_str(), true, true)) continue;
    share.root_dir_idx = static_cast<int32_t>(i);
    const size_t len = std::strlen(r->path());
    // Root "E:/data" has length 7: for "E:/data/docs" the relative path starts at 8, past the
    // slash. A share of the root itself starts at 7, its size, which makes the relative path
    // empty.
    share.rel_path_start =
        std::min(share.path.size(), len + (share.path.size() > len && share.path[len] == '/' ? 1 : 0));
    return true;
  }
  return false;
}

// Moves the shares that lie below a root out of the caller's list and into _shares. The others,
// null entries included, stay in the list for the caller, and erase() gives the iterator for the
// next round.
size_t shares_manager_c::add_cluster_shares(cluster_share_list_c& list) {
  size_t taken = 0;
  for (auto it = list.shares.begin(); it != list.shares.end();) {
    if (!*it || !_find_share_root_dir(**it)) {
      ++it;
      continue;
    }
    _shares.push_back(std::move(*it));
    it = list.shares.erase(it);
    ++taken;
  }
  return taken;
}

// On entry share.path is relative to the root, on success it is the full path on this host. Call
// it once for each arrived share: a second call would take the full path for a relative one. After
// a refusal the path is unchanged.
bool shares_manager_c::_set_share_full_path(shared_folder_c& share) {
  ZKTR_ENTRY("shares_manager_c::_set_share_full_path");
  // The cast makes an unset index such as -1 into 4294967295, so the one bounds test below refuses
  // negative values too.
  const size_t index = static_cast<uint32_t>(share.root_dir_idx);
  if (index >= _roots.size() || !_roots[index] || !_roots[index]->path()) {
    ZKTR_PRINT(TR_ERROR, "Share %s of the unknown root directory %zu refused\n", share.name.c_str(), index);
    return false;
  }
  // The relative path comes from the peer: checked before it names anything here.
  const std::string root = _roots[index]->path();
  std::string full;
  if (share_join_beneath_root(root, share.path, &full) != 0) {
    ZKTR_PRINT(TR_ERROR, "Share %s with unsafe relative path refused\n", share.name.c_str());
    return false;
  }
  share.path = full;
  const size_t len = root.size();
  share.rel_path_start = std::min(full.size(), len + (full.size() > len && full[len] == '/' ? 1 : 0));
  return true;
}

bool shares_manager_c::save(const std::string& path) {
  auto* root = new xml_item_c("shares_root");
  xml_tree_c tree(root);
  root->set_attribute("version", "16.5");
  root->set_attribute("scenario_id", static_cast<unsigned int>(_scenario_id));
  root->set_attribute("is_cluster", "False");
  // Pointers are sorted, so _shares keeps its own order. This is byte order; the merge sorts again
  // by its own rule and doesn't depend on it.
  std::vector<shared_folder_c*> sorted;
  for (auto& s : _shares) sorted.push_back(s.get());
  std::sort(sorted.begin(), sorted.end(), [](shared_folder_c* a, shared_folder_c* b) { return a->name < b->name; });
  for (shared_folder_c* s : sorted) {
    auto* item = new xml_item_c("share");
    if (!s->to_xml(item)) {
      // Not yet attached to the tree, so it has to be freed here. One share that can't be written
      // doesn't stop the rest.
      delete item;
      continue;
    }
    xml_tree_attach(item, root);
  }
  return tree.save_to_file(path.c_str());
}

// This host's shares, read afresh, and no error yet.
bool shares_manager_c::_start_merge() {
  if (!_conf) return false;
  _shares.clear();
  if (!_enum_file_shares()) return false;
  // Cleared after the read, so that a failed enumeration leaves its error for the caller.
  _error_text.clear();
  _error_code = 0;
  return true;
}

bool shares_manager_c::sync_shares(const std::string& path) {
  ZKTR_ENTRY("shares_manager_c::sync_shares");
  return _sync_loaded(path, true, path);
}

bool shares_manager_c::sync_shares_text(const std::string& text, const std::string& origin) {
  ZKTR_ENTRY("shares_manager_c::sync_shares_text");
  return _sync_loaded(text, false, origin);
}

// Common path of both entry points. The first argument is a file name or the xml itself, as
// from_file says; origin serves the trace alone.
bool shares_manager_c::_sync_loaded(const std::string& text_or_path, bool from_file, const std::string& origin) {
  ZKTR_ENTRY("shares_manager_c::_sync_loaded");
  if (!_start_merge()) return false;
  xml_tree_c tree;
  // The element texts hold the names and paths: the text form keeps them as the file's does.
  const bool loaded =
      from_file ? tree.load(text_or_path.c_str()) : tree.load_from_str(text_or_path.c_str(), true, false);
  if (!loaded || !tree.root()) {
    ZKTR_PRINT(TR_ERROR, "Failed to load xml file %s", origin.c_str());
    return false;
  }
  return _sync_file_shares(tree.root());
}

// A merge of two sorted lists. Arrived "a", "C" against local "B", "c": "a" is before "B" and is
// added, "B" is before "C" and is removed, then "C" and "c" are the same share and are compared.
bool shares_manager_c::_sync_file_shares(xml_item_c* root) {
  ZKTR_ENTRY("shares_manager_c::_sync_file_shares");
  bool result = true;
  // Both sides in the order the merge compares them (without regard to case):
  // a byte order would pair "B" and "a" wrongly and remove shares it keeps.
  std::stable_sort(_shares.begin(), _shares.end(),
                   [](const auto& a, const auto& b) { return strcasecmp(a->name.c_str(), b->name.c_str()) < 0; });
  std::vector<std::pair<std::string, const xml_item_c*>> by_name;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name() || strcasecmp(c->name(), "share") != 0) continue;
    std::string n;
    child_text(c, "net_name", &n);
    by_name.emplace_back(n, c);
  }
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const auto& x, const auto& y) { return strcasecmp(x.first.c_str(), y.first.c_str()) < 0; });
  std::vector<const xml_item_c*> arrived;
  for (const auto& p : by_name) arrived.push_back(p.second);
  size_t a = 0, l = 0;
  // The full path must be set before add_share(), as the arrived one is relative. A failure is
  // noted in result and the merge goes on with the next share.
  auto add = [&](shared_folder_c& s) {
    if (!_set_share_full_path(s)) {
      _inform_on_err(plat::ERROR_INVALID_NAME);
      result = false;
      return;
    }
    if (!s.add_share()) {
      _inform_on_err(s.last_result);
      ZKTR_PRINT(TR_ERROR, "Failed to add share %s\n", s.name.c_str());
      result = false;
    }
  };
  auto remove = [&](shared_folder_c& s) {
    ZKTR_PRINT(TR_NOTE, "Removing share %s", s.name.c_str());
    if (!s.remove_share()) {
      _inform_on_err(s.last_result);
      result = false;
    }
  };
  while (a < arrived.size() && l < _shares.size()) {
    shared_folder_c scratch;
    if (!scratch.from_xml(arrived[a])) {
      ZKTR_PRINT(TR_ERROR, "Failed to create share from xml");
      return false;
    }
    shared_folder_c& local = *_shares[l];
    ZKTR_PRINT(TR_NOTE, "Comparing arrived %s and local %s shares", scratch.name.c_str(), local.name.c_str());
    const int order = strcasecmp(scratch.name.c_str(), local.name.c_str());
    if (order < 0) {
      add(scratch);
      ++a;
    } else if (order > 0) {
      remove(local);
      ++l;
    } else {
      if (!_set_share_full_path(scratch)) {
        _inform_on_err(plat::ERROR_INVALID_NAME);
        result = false;
      } else if (scratch.root_dir_idx == local.root_dir_idx && scratch.path == local.path) {
        if (scratch.differ(local) && !scratch.set_share_info()) {
          _inform_on_err(scratch.last_result);
          result = false;
        }
      } else {
        // Same name but another folder: the old share has to go first, since it holds the name.
        if (!local.remove_share()) {
          _inform_on_err(local.last_result);
          result = false;
        }
        if (!scratch.add_share()) {
          _inform_on_err(scratch.last_result);
          result = false;
        }
      }
      ++a;
      ++l;
    }
  }
  for (; a < arrived.size(); ++a) {
    shared_folder_c s;
    if (s.from_xml(arrived[a])) add(s);
  }
  // Whatever is left sorts after the last arrived name and so has no partner. An arrived list
  // without shares therefore removes each local share in _shares.
  for (; l < _shares.size(); ++l) remove(*_shares[l]);
  return result;
}

// Takes shares without the root test, so their root index and relative start are not set here.
bool shares_manager_c::enum_local_shares() { return _add_host_shares(false); }

bool shares_manager_c::_add_host_shares(bool folders_under_roots) {
  std::vector<std::string> names;
  if (uint32_t e = plat::share_enum(&names)) {
    _inform_on_err(e);
    return false;
  }
  for (const std::string& n : names) {
    auto s = std::make_unique<shared_folder_c>();
    // A share whose details can't be read is left out and doesn't fail the enumeration. The root
    // test is also what fills the index and the relative start. Entries are appended, so a caller
    // that wants a fresh list clears it first.
    if (s->get_share_info(plat::utf8_to_utf16(n).c_str()) &&
        (!folders_under_roots || (s->type == 0 && _find_share_root_dir(*s))))
      _shares.push_back(std::move(s));
  }
  return true;
}
