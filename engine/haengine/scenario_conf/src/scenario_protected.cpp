// Conversion of the secrets inside a scenario between protection forms.
#include <strings.h>

#include <cstring>

#include "platform/deploy_secret.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_rows_internal.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_reader.h"

namespace {

enum form_e { FORM_S, FORM_F, FORM_R, FORM_NONE };

form_e from_form(int32_t kind) {
  switch (kind) {
    case PROTECT_R_TO_S:
      return FORM_R;
    case PROTECT_F_TO_S:
      return FORM_F;
    default:
      return FORM_S;
  }
}

form_e to_form(int32_t kind) {
  switch (kind) {
    case PROTECT_R_TO_S:
    case PROTECT_F_TO_S:
      return FORM_S;
    case PROTECT_S_TO_R:
      return FORM_R;
    case PROTECT_S_TO_F:
      return FORM_F;
    default:
      return FORM_NONE;
  }
}

// Plain secrets do not outlive their conversion in freed memory.
void wipe(utl_stream_c& text) {
  volatile char* p = const_cast<char*>(text.c_str());
  for (size_t i = 0; i < text.length(); ++i) p[i] = 0;
  text.truncate(0);
}

// The first key of protected stored values, cleared when it goes.
class first_key_c {
 public:
  first_key_c() { _ok = plat::protected_value_first_key(_key); }
  ~first_key_c() {
    volatile unsigned char* p = _key;
    for (size_t i = 0; i < sizeof(_key); ++i) p[i] = 0;
  }
  const unsigned char* get() const { return _ok ? _key : nullptr; }

 private:
  unsigned char _key[plat::protected_value_key_size] = {};
  bool _ok = false;
};

// Plain text of a stored secret; empty when it cannot be read.
void decode(const char* stored, form_e form, const unsigned char* key, utl_stream_c& plain) {
  plain.truncate(0);
  if (!stored || !*stored) return;
  utl_stream_c source(stored, std::strlen(stored));
  bool ok = false;
  if (form == FORM_R) {
    ok = decrypt_base64_rc4(source, plain);
  } else {
    first_key_c first;
    const unsigned char* k = form == FORM_F ? first.get() : key;
    ok = k && source.decrypt_from_base64(plain, k);
  }
  if (!ok) plain.truncate(0);
}

void encode(const utl_stream_c& plain, form_e form, const unsigned char* key, utl_stream_c& stored) {
  stored.truncate(0);
  if (!plain.length()) return;
  bool ok = false;
  if (form == FORM_R) {
    ok = encrypt_rc4_base64(plain, stored);
  } else if (form != FORM_NONE) {
    first_key_c first;
    const unsigned char* k = form == FORM_F ? first.get() : key;
    ok = k && plain.encrypt_to_base64(stored, k);
  }
  if (!ok) stored.truncate(0);
}

void convert_text(int32_t kind, const char* stored, const unsigned char* key, utl_stream_c& out) {
  out.truncate(0);
  if (kind == PROTECT_S_TO_EMPTY) return;
  utl_stream_c plain;
  decode(stored, from_form(kind), key, plain);
  encode(plain, to_form(kind), key, out);
  wipe(plain);
}

// Parses without the parser's failure trace, which would show the secrets.
bool parse_quietly(const char* text, xml_document_c& document) {
  xml_stream_reader_c reader;
  if (!reader.set_text(text)) return false;
  reader.set_document(&document);
  const char* start = text;
  while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') ++start;
  if (std::strncmp(start, "<?xml", 5) == 0 && !reader.read_declaration()) return false;
  return reader.parse_element(nullptr, false);
}

void convert_password_of(int32_t kind, xml_document_c& document, const char* tag, const unsigned char* key) {
  xml_node_c* root = document.root();
  if (!root) return;
  xml_node_c* node = std::strcmp(root->name() ? root->name() : "", tag) == 0 ? root : document.get_by_tag_name(tag, root);
  if (!node) return;
  const char* pwd = node->get_attribute("pwd");
  if (!pwd || !*pwd) return;
  utl_stream_c converted;
  convert_text(kind, pwd, key, converted);
  node->set_attribute("pwd", converted.c_str());
  wipe(converted);
}

const char* val_of(vkf_item_c* item) { return item ? item->attribute_text("val") : nullptr; }

}  // namespace

void convert_secret_value(int32_t kind, vkf_item_c* item, const unsigned char* key) {
  const char* val = val_of(item);
  if (!val || !*val) return;
  utl_stream_c converted;
  convert_text(kind, val, key, converted);
  item->set_attribute("val", converted.c_str());
}

void convert_credential_value(int32_t kind, vkf_item_c* item, const unsigned char* key) {
  const char* val = val_of(item);
  const char* colon = val ? std::strchr(val, ':') : nullptr;
  if (!colon) return;
  utl_stream_c converted;
  convert_text(kind, colon + 1, key, converted);
  utl_stream_c result(val, static_cast<size_t>(colon - val) + 1);
  result << converted;
  item->set_attribute("val", result.c_str());
}

void convert_mail_settings_value(int32_t kind, vkf_item_c* item, const unsigned char* key) {
  const char* val = val_of(item);
  if (!val || !*val) return;
  utl_stream_c plain;
  decode(val, from_form(kind), key, plain);
  xml_document_c document;
  if (!plain.length() || !parse_quietly(plain.c_str(), document)) {
    wipe(plain);
    return;
  }
  convert_password_of(kind, document, "au", key);
  convert_password_of(kind, document, "px", key);
  utl_stream_c written;
  document.write_node(nullptr, written, true);
  utl_stream_c stored;
  const form_e form = kind == PROTECT_S_TO_R ? FORM_R : kind == PROTECT_S_TO_F ? FORM_F : FORM_S;
  encode(written, form, key, stored);
  item->set_attribute("val", stored.c_str());
  wipe(plain);
  wipe(written);
}

void convert_protected_values(int32_t kind, scenario_conf_c* scenario) {
  mixed_vkf_xml_tree_c* tree = scenario ? scenario->tree() : nullptr;
  vkf_item_c* root = tree ? tree->root() : nullptr;
  if (!root) return;
  const unsigned char* key = scenario->key();
  for (xml_item_c* i = scenario_rows_n::next_in_subtree(root, root); i; i = scenario_rows_n::next_in_subtree(i, root)) {
    const char* label = i->attribute_text("label");
    if (!label) continue;
    if (!*label) break;
    vkf_item_c* item = vkf_item_c::from(i);
    if (!item) continue;
    if (strcasecmp(label, "VKF_VersionNumber") == 0) {
      switch (to_form(kind)) {
        case FORM_S:
          item->set_attribute("val", static_cast<unsigned long long>(scenario_conf_c::definition_vkf_version()));
          break;
        case FORM_R:
          item->set_attribute("val", "166");
          break;
        case FORM_F:
          item->set_attribute("val", "167");
          break;
        default:
          break;
      }
    }
    if (std::strcmp(label, "UserCredential") == 0)
      convert_credential_value(kind, item, key);
    else if (std::strcmp(label, "MailAdvancedSettings") == 0)
      convert_mail_settings_value(kind, item, key);
    else if (std::strcmp(label, "DomainAdminPassword") == 0 || std::strcmp(label, "VossmerePass") == 0)
      convert_secret_value(kind, item, key);
  }
}

const char* make_internal_value(const void* bytes, size_t length, utl_stream_c& out) {
  out.truncate(0);
  out << internal_value_marker;
  base64_encode_block(bytes, length, out);
  return out.c_str();
}

bool read_internal_value(const char* text, void* buffer, size_t capacity, size_t* length) {
  if (!text || !buffer || !length || strnlen(text, internal_value_marker_length) < internal_value_marker_length)
    return false;
  const char* encoded = text + internal_value_marker_length;
  utl_stream_c source(encoded, std::strlen(encoded));
  size_t room = capacity;
  if (!base64_c::decode(source, static_cast<char*>(buffer), &room)) return false;
  *length = room;
  return true;
}
