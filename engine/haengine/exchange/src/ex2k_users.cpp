/*
 * Writes a list of mailboxes to XML and reads it back, and holds the memory of the attribute
 * changes planned for one user. save puts a root node into the document and passes it to
 * write_list; load looks for that same root and passes it to read_list. Both directions walk one
 * table of attribute names and member pointers, so they agree on the fields. On the user side,
 * add_change stores private copies of the values and the destructor of sw_user_s frees them.
 */
#include "exchange/ex2k_users.h"

#include <cstring>
#include <string>

#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/xml_document.h"

namespace {

const char* const exch_root_tag = "exch_mailbox_list_root";
const char* const exch_list_tag = "exch_mailbox_list";

struct exch_mailbox_field_s {
  const char* attribute;
  std::string exch_mailbox_c::*field;
};

const exch_mailbox_field_s exch_mailbox_fields[] = {
    {"displayName", &exch_mailbox_c::display_name}, {"mail", &exch_mailbox_c::mail},
    {"sAMAccountName", &exch_mailbox_c::sam_account_name}, {"source_db", &exch_mailbox_c::source_db},
    {"trg_db", &exch_mailbox_c::trg_db}};

}  // namespace

exch_mailbox_c::~exch_mailbox_c() = default;

exch_mailbox_list_c::~exch_mailbox_list_c() = default;

void exch_mailbox_list_c::add(std::unique_ptr<exch_mailbox_c> mailbox) {
  if (!mailbox) return;
  // The name is copied out first, because the next line moves the mailbox away.
  std::string name = mailbox->sam_account_name;
  _list.emplace_back(std::move(name), std::move(mailbox));
}

bool exch_mailbox_list_c::write_list(xml_document_c& doc, xml_node_c* parent) {
  auto* list = new xml_node_c(exch_list_tag);
  // A node that add_node refuses is deleted here; one it accepted is left to the document.
  if (!doc.add_node(list, parent)) {
    delete list;
    return false;
  }
  for (const auto& [name, mailbox] : _list) {
    auto* node = new xml_node_c("exch_mailbox");
    for (const exch_mailbox_field_s& f : exch_mailbox_fields)
      node->add_attribute(f.attribute, ((*mailbox).*(f.field)).c_str());
    if (!doc.add_node(node, list)) {
      delete node;
      return false;
    }
  }
  return true;
}

bool exch_mailbox_list_c::read_list(xml_document_c& doc, xml_node_c* start) {
  ZKTR_ENTRY("exch_mailbox_list_c::read_list");
  xml_node_c* list = doc.get_by_tag_name(exch_list_tag, start);
  if (!list) return false;
  // Cleared only once the list node is found, so a document without one leaves the old entries in
  // place.
  _list.clear();
  for (xml_node_c* c = list->first_child_node(); c; c = c->next_sibling_node()) {
    auto mailbox = std::make_unique<exch_mailbox_c>();
    for (const exch_mailbox_field_s& f : exch_mailbox_fields) {
      const char* value = c->get_attribute(f.attribute);
      (*mailbox).*(f.field) = value ? value : "";
    }
    add(std::move(mailbox));
  }
  return true;
}

bool exch_mailbox_list_c::save(xml_document_c& doc) {
  doc.set_version("1.0");
  auto* root = new xml_node_c(exch_root_tag);
  root->add_attribute("version", "16.5");
  root->add_attribute("label", "7");
  if (!doc.add_node(root, nullptr)) {
    delete root;
    return false;
  }
  return write_list(doc, root);
}

bool exch_mailbox_list_c::load(xml_document_c& doc) {
  if (!doc.tree() || !doc.root()) return false;
  xml_node_c* root = doc.get_by_tag_name(exch_root_tag, nullptr);
  if (!root) return false;
  return read_list(doc, root);
}

switch_ex2k_users::~switch_ex2k_users() = default;

switch_ex2k_users::sw_user_s::sw_user_s() = default;

switch_ex2k_users::sw_user_s::~sw_user_s() {
  // The values are arrays: the typed list's remove_all would delete them as one char.
  while (changes.num()) {
    // The pointer is fetched before its entry is removed, as the list no longer gives it out
    // afterwards.
    char* value = changes.last();
    changes.remove_current(value);
    delete[] value;
  }
}

void switch_ex2k_users::sw_user_s::add_change(const char* attribute, const char* value) {
  const size_t n = value ? std::strlen(value) : 0;
  // A null or empty value still gets a one-byte array, so the stored pointer is never null and a
  // walk that stops at null does not end early on it.
  char* copy = new char[n + 1];
  if (n) std::memcpy(copy, value, n);
  copy[n] = 0;
  changes.append(attribute, copy);
}

switch_ex2k_users::undo_list_c::~undo_list_c() { remove_all(); }
