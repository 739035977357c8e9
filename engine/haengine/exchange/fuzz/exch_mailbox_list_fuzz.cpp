// The mailbox move list as a replica reads it back: any document. A list
// that reads writes a document that reads back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/ex2k_users.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_document_c doc;
  if (!doc.load_from_str(text.c_str(), false, true)) return 0;
  exch_mailbox_list_c list;
  if (!list.load(doc)) {
    if (!list.mailboxes().empty()) std::abort();
    return 0;
  }
  xml_document_c saved;
  if (!list.save(saved)) std::abort();
  utl_stream_c written;
  saved.write_node(nullptr, written, true);
  xml_document_c again;
  if (!again.load_from_str(written.c_str() ? written.c_str() : "", true, true)) std::abort();
  exch_mailbox_list_c back;
  if (!back.load(again) || back.mailboxes().size() != list.mailboxes().size()) std::abort();
  for (size_t i = 0; i < list.mailboxes().size(); ++i) {
    const exch_mailbox_c& a = *list.mailboxes()[i].second;
    const exch_mailbox_c& b = *back.mailboxes()[i].second;
    if (a.display_name != b.display_name || a.mail != b.mail || a.sam_account_name != b.sam_account_name ||
        a.source_db != b.source_db || a.trg_db != b.trg_db)
      std::abort();
  }
  return 0;
}
