/*
 * Answers the metabase administration calls over the host's XML tree, where a numeric handle
 * stands for a stored path and not for a node. Calls join that path with their relative one, check
 * the result, ask the test script for a planned answer and then work on the tree. Reads take the
 * tree from _tree(), while changes go through _change, which runs them inside the view's update
 * and logs those that were saved. Since the path is looked up again at each use, a handle outlives
 * its key, and reads through it then answer e_path_not_found.
 */
#include "iis/admin_base.h"

#include <cstring>
#include <vector>

#include "platform/utf.h"

namespace iis {

namespace {

// Empty parts are dropped, so leading, trailing and doubled slashes change nothing: "/LM/W3SVC"
// with "/1//Root/" gives "/LM/W3SVC/1/Root". Parts such as ".." are copied as they stand and left
// for valid_path to refuse.
std::string iis_join(const std::string& base, const std::string& rel) {
  std::string out = base;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) out += "/" + rel.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

// User type 0 and md_all_metadata are wildcards, and both filters must hold: (0, md_dword) picks
// the DWORDs of every user type.
bool iis_item_matches(const data_item_s& item, uint32_t user_type, uint32_t data_type) {
  return (user_type == 0 || item.user_type == user_type) && (data_type == md_all_metadata || item.data_type == data_type);
}

// A key is there when it has a node or nodes below it.
bool iis_key_exists(const metabase_c& mb, const std::string& path) {
  return mb.find(path) || !mb.children(path).empty();
}

// The items of a loaded key (none for a key without a node of its own), or
// the answer why there are none.
int32_t iis_items_of(const metabase_c* mb, const std::string& path, std::vector<data_item_s>* items) {
  if (!mb) return e_fail;
  items->clear();
  if (!iis_key_exists(*mb, path)) return e_path_not_found;
  const node_s* node = mb->find(path);
  return !node || node_items(*node, items) ? s_ok : e_fail;
}

// The descriptive fields and the needed size are written before the size check, so a caller with a
// short buffer still learns what to allocate. On entry data_len is the room in the buffer, on
// success the bytes used, so it must be set again before the record is reused.
int32_t iis_copy_out(const data_item_s& item, md_record_s* record, uint32_t* required) {
  record->attributes = item.attributes;
  record->user_type = item.user_type;
  record->data_type = item.data_type;
  record->id = item.id;
  if (required) *required = static_cast<uint32_t>(item.bytes.size());
  if (!record->data || record->data_len < item.bytes.size()) return e_insufficient_buffer;
  std::memcpy(record->data, item.bytes.data(), item.bytes.size());
  record->data_len = static_cast<uint32_t>(item.bytes.size());
  return s_ok;
}

}  // namespace

int32_t admin_base_c::create(std::unique_ptr<admin_base_c>* out) { return create_on({}, out); }

int32_t admin_base_c::create_on(const std::string& root, std::unique_ptr<admin_base_c>* out) {
  if (const int32_t hr = scripted_fault("create", "*", root)) return hr;
  if (!out) return e_fail;
  std::unique_ptr<admin_base_c> made(new admin_base_c(root));
  // Reading the tree once here makes creation fail for a malformed metabase instead of the first
  // later call. An absent file loads as an empty tree and passes.
  if (!made->_tree()) return e_fail;
  *out = std::move(made);
  return s_ok;
}

// The base is the path kept with the handle, or nothing for master_root_handle, whose relative
// paths therefore have to start at "LM". On false, out may already hold the refused path, so
// callers must not use it.
bool admin_base_c::_resolve(uint32_t handle, const std::u16string& path, std::string* out) const {
  std::string base;
  if (handle != master_root_handle) {
    auto it = _handles.find(handle);
    if (it == _handles.end()) return false;
    base = it->second.first;
  }
  if (path.find(u'\0') != std::u16string::npos) return false;
  *out = iis_join(base, plat::utf16_to_utf8(path));
  return valid_path(*out);
}

int32_t admin_base_c::OpenKey(uint32_t handle, const std::u16string& path, uint32_t permissions, uint32_t,
                              uint32_t* out) {
  std::string p;
  // The master root itself: a handle from which paths resolve as from 0.
  if (out && handle == master_root_handle && path.empty()) {
    *out = _next++;
    _handles[*out] = {"", permissions};
    return s_ok;
  }
  // An empty path under an ordinary handle is allowed: it resolves to that handle's own key and
  // yields a second handle, which needs its own CloseKey.
  if (!out || !_resolve(handle, path, &p)) return e_invalid_parameter;
  if (const int32_t hr = scripted_fault("OpenKey", p, _view.root())) return hr;
  const metabase_c* mb = _tree();
  if (!mb) return e_fail;
  if (!iis_key_exists(*mb, p)) return e_path_not_found;
  *out = _next++;
  _handles[*out] = {p, permissions};
  return s_ok;
}

int32_t admin_base_c::CloseKey(uint32_t handle) { return _handles.erase(handle) ? s_ok : e_invalid_handle; }

// Callers count index up from 0 until e_no_more_items. The child list is built anew for each call,
// so adding or deleting a key between two calls shifts the indexes that follow.
int32_t admin_base_c::EnumKeys(uint32_t handle, const std::u16string& path, char16_t name[name_chars],
                               uint32_t index) {
  std::string p;
  if (!name || !_resolve(handle, path, &p)) return e_invalid_parameter;
  if (const int32_t hr = scripted_fault("EnumKeys", p, _view.root())) return hr;
  const metabase_c* mb = _tree();
  if (!mb) return e_fail;
  const std::vector<const node_s*> children = mb->children(p);
  if (!iis_key_exists(*mb, p)) return e_path_not_found;
  if (index >= children.size()) return e_no_more_items;
  // Cuts the parent path and its slash: with p "/LM/W3SVC" (9 characters), the child "/LM/W3SVC/1"
  // is cut at 10 and leaves "1".
  const std::u16string child = plat::utf8_to_utf16(children[index]->path.substr(p.size() + 1));
  // A name of exactly name_chars units is refused too, as the closing NUL needs a place.
  if (child.size() >= name_chars) return e_insufficient_buffer;
  std::memcpy(name, child.data(), child.size() * sizeof(char16_t));
  name[child.size()] = 0;
  return s_ok;
}

// Fills the buffer with all fixed-size records first and the items' bytes behind them, each record
// giving the offset of its bytes from the buffer's start. With records of R bytes, two items of 4
// and 10 bytes need 2R + 14, and their data starts at 2R and 2R + 4.
int32_t admin_base_c::GetAllData(uint32_t handle, const std::u16string& path, uint32_t, uint32_t user_type,
                                 uint32_t data_type, uint32_t* count, uint32_t* data_set, uint32_t buffer_size,
                                 uint8_t* buffer, uint32_t* required) {
  std::string p;
  if (!count || !data_set || !required || !_resolve(handle, path, &p)) return e_invalid_parameter;
  if (const int32_t hr = scripted_fault("GetAllData", p, _view.root())) return hr;
  std::vector<data_item_s> items;
  if (const int32_t hr = iis_items_of(_tree(), p, &items); hr < 0) return hr;
  std::vector<const data_item_s*> wanted;
  size_t need = 0;
  for (const data_item_s& item : items)
    if (iis_item_matches(item, user_type, data_type)) {
      wanted.push_back(&item);
      need += sizeof(getall_record_s) + item.bytes.size();
    }
  if (need > 0xffffffffu) return e_fail;
  *required = static_cast<uint32_t>(need);
  *data_set = 1;
  // The needed size is already stored at this point, so a first call with a null buffer serves to
  // ask for it. The count is written on success alone.
  if (!buffer || buffer_size < need) return e_insufficient_buffer;
  size_t data_at = wanted.size() * sizeof(getall_record_s);
  for (size_t i = 0; i < wanted.size(); ++i) {
    const data_item_s& item = *wanted[i];
    const getall_record_s r{item.id,
                            item.attributes,
                            item.user_type,
                            item.data_type,
                            static_cast<uint32_t>(item.bytes.size()),
                            static_cast<uint32_t>(data_at)};
    std::memcpy(buffer + i * sizeof r, &r, sizeof r);
    std::memcpy(buffer + data_at, item.bytes.data(), item.bytes.size());
    data_at += item.bytes.size();
  }
  *count = static_cast<uint32_t>(wanted.size());
  return s_ok;
}

// The record is both question and answer: its id, user type and data type select the item, then
// iis_copy_out overwrites them with the item's own. A wildcard has to be set again before the next
// call.
int32_t admin_base_c::GetData(uint32_t handle, const std::u16string& path, md_record_s* record,
                              uint32_t* required) {
  std::string p;
  if (!record || !_resolve(handle, path, &p)) return e_invalid_parameter;
  if (const int32_t hr = scripted_fault("GetData", p, _view.root())) return hr;
  std::vector<data_item_s> items;
  if (const int32_t hr = iis_items_of(_tree(), p, &items); hr < 0) return hr;
  for (const data_item_s& item : items)
    if (item.id == record->id && iis_item_matches(item, record->user_type, record->data_type))
      return iis_copy_out(item, record, required);
  return e_md_not_found;
}

int32_t admin_base_c::EnumData(uint32_t handle, const std::u16string& path, md_record_s* record, uint32_t index,
                               uint32_t* required) {
  std::string p;
  if (!record || !_resolve(handle, path, &p)) return e_invalid_parameter;
  if (const int32_t hr = scripted_fault("EnumData", p, _view.root())) return hr;
  std::vector<data_item_s> items;
  if (const int32_t hr = iis_items_of(_tree(), p, &items); hr < 0) return hr;
  uint32_t seen = 0;
  // The index counts matching items alone, because && advances seen only after the filter holds.
  // For a string and two DWORDs, filter md_dword with index 1 gives the second DWORD, the third
  // item of the node.
  for (const data_item_s& item : items)
    if (iis_item_matches(item, record->user_type, record->data_type) && seen++ == index)
      return iis_copy_out(item, record, required);
  return e_no_more_items;
}

// A negative answer from the callback makes update give up without saving, so the callback must
// not have touched the tree by then. That is why the callers edit a copy of the node and put it
// back last, or test for the key first.
int32_t admin_base_c::_change(const char* call, const std::string& path,
                              const std::function<int32_t(metabase_c&)>& change) {
  if (const int32_t hr = scripted_fault(call, path, _view.root())) return hr;
  int32_t answer = s_ok;
  const bool written = _view.update([&](metabase_c& mb) {
    answer = change(mb);
    return answer >= 0;
  });
  // The callback's own answer comes first, as update also returns false for it; a false without
  // one means that loading or saving failed.
  if (answer < 0) return answer;
  if (!written) return e_fail;
  log_call(std::string(call) + " " + path, _view.root());
  return s_ok;
}

int32_t admin_base_c::SetData(uint32_t handle, const std::u16string& path, const md_record_s& record) {
  std::string p;
  if (!_resolve(handle, path, &p) || (record.data_len && !record.data)) return e_invalid_parameter;
  data_item_s item{record.id, record.attributes, record.user_type, record.data_type,
                   std::string(reinterpret_cast<const char*>(record.data), record.data_len)};
  return _change("SetData", p, [&](metabase_c& mb) {
    const node_s* found = mb.find(p);
    // Setting data on a key without a node creates the node, with an empty class until the key
    // type is set.
    node_s node = found ? *found : node_s{p, "", {}};
    if (!set_node_item(node, item)) return e_invalid_parameter;
    // A value the file cannot hold (a control character) would leave a
    // metabase that no longer loads.
    metabase_c alone;
    // The node goes alone through a scratch metabase to text and back, so the check does not parse
    // the whole tree and the real one is untouched when it fails.
    if (!alone.put(node) || !metabase_c().load_text(alone.to_text(), nullptr)) return e_invalid_parameter;
    return mb.put(node) ? s_ok : e_invalid_parameter;
  });
}

int32_t admin_base_c::DeleteData(uint32_t handle, const std::u16string& path, uint32_t id, uint32_t) {
  std::string p;
  if (!_resolve(handle, path, &p)) return e_invalid_parameter;
  return _change("DeleteData", p, [&](metabase_c& mb) {
    const node_s* found = mb.find(p);
    if (!found) return e_path_not_found;
    node_s node = *found;
    // The key type is no entry of keys but the node's class, so for it "not found" means an empty
    // class. For other ids, erase removes the key and its count of 0 reports a missing one.
    if (id == md_key_type ? node.cls.empty() : !node.keys.erase(item_key_name(id))) return e_md_not_found;
    if (id == md_key_type) node.cls.clear();
    // The form must go with its key, since forms holds entries just for keys that are present and
    // differ from their defaults.
    node.forms.erase(item_key_name(id));
    mb.put(node);
    return s_ok;
  });
}

// The node stays in the tree even when its class and last key are gone. A filter that matches
// nothing still counts as a successful change.
int32_t admin_base_c::DeleteAllData(uint32_t handle, const std::u16string& path, uint32_t user_type,
                                    uint32_t data_type) {
  std::string p;
  if (!_resolve(handle, path, &p)) return e_invalid_parameter;
  return _change("DeleteAllData", p, [&](metabase_c& mb) {
    const node_s* found = mb.find(p);
    if (!found) return e_path_not_found;
    node_s node = *found;
    std::vector<data_item_s> items;
    node_items(node, &items);
    for (const data_item_s& item : items) {
      if (!iis_item_matches(item, user_type, data_type)) continue;
      if (item.id == md_key_type)
        node.cls.clear();
      else
        node.keys.erase(item_key_name(item.id)), node.forms.erase(item_key_name(item.id));
    }
    mb.put(node);
    return s_ok;
  });
}

int32_t admin_base_c::DeleteKey(uint32_t handle, const std::u16string& path) {
  std::string p;
  if (!_resolve(handle, path, &p)) return e_invalid_parameter;
  return _change("DeleteKey", p, [&](metabase_c& mb) {
    std::vector<std::string> gone;
    // Paths are copied before erasing because the pointers from subtree lead into nodes that erase
    // destroys. Erasing each path also covers a key that has no node itself but has nodes below
    // it; repeats for nodes already gone return false and are ignored.
    for (const node_s* n : mb.subtree(p)) gone.push_back(n->path);
    for (const std::string& g : gone) mb.erase(g);
    return gone.empty() ? e_path_not_found : s_ok;
  });
}

int32_t admin_base_c::DeleteChildKeys(uint32_t handle, const std::u16string& path) {
  std::string p;
  if (!_resolve(handle, path, &p)) return e_invalid_parameter;
  return _change("DeleteChildKeys", p, [&](metabase_c& mb) {
    if (!iis_key_exists(mb, p)) return e_path_not_found;
    std::vector<std::string> children;
    // Copied for the same reason as in DeleteKey. Each erase takes the child's whole subtree,
    // while the key itself keeps its data.
    for (const node_s* n : mb.children(p)) children.push_back(n->path);
    for (const std::string& c : children) mb.erase(c);
    return s_ok;
  });
}

int32_t admin_base_c::GetDataPaths(uint32_t handle, const std::u16string& path, uint32_t id, uint32_t data_type,
                                   uint32_t buffer_chars, char16_t* buffer, uint32_t* required_chars) {
  std::string p;
  if (!required_chars || !_resolve(handle, path, &p)) return e_invalid_parameter;
  if (const int32_t hr = scripted_fault("GetDataPaths", p, _view.root())) return hr;
  const metabase_c* mb = _tree();
  if (!mb) return e_fail;
  if (!iis_key_exists(*mb, p)) return e_path_not_found;
  std::u16string out;
  for (const node_s* n : mb->subtree(p)) {
    std::vector<data_item_s> items;
    // A node with a value that does not fit its type is passed over, so one bad key does not spoil
    // the search.
    if (!node_items(*n, &items)) continue;
    for (const data_item_s& item : items)
      if (item.id == id && iis_item_matches(item, 0, data_type)) {
        out += plat::utf8_to_utf16(n->path);
        out.push_back(0);
        // One match is enough, as a path is listed once per node.
        break;
      }
  }
  // The extra NUL closes the list. "/LM/W3SVC/1" and "/LM/W3SVC/2" take 12 units each with their
  // NULs, so 25 are required; no match at all gives 1.
  out.push_back(0);
  *required_chars = static_cast<uint32_t>(out.size());
  if (!buffer || buffer_chars < out.size()) return e_insufficient_buffer;
  std::memcpy(buffer, out.data(), out.size() * sizeof(char16_t));
  return s_ok;
}

}  // namespace iis
