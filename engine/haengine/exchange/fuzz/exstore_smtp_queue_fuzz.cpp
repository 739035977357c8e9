// A queued message file as a damaged disk or another program may leave it:
// listing its queue and deleting by recipient never crash, and no message
// left holds the recipient deleted.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "exstore/smtp_queue.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "platform/utf.h"

// Stores the input as message m1 beside a fixed, valid m2, reaches the queue through admin,
// virtual server and link, checks the count, deletes by one recipient and rereads both files from
// disk. smtp_message_recipients is the yardstick throughout: its verdict on the raw bytes sets the
// expected count and the recipient to delete, and it parses whatever is left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("exstore_smtp_queue_fuzz");
  const std::string queue = root + "/exstore/smtp_queue/EXCH2/1/link1/exch1.corp.example";
  static const bool made = plat::make_dirs(queue);
  (void)made;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(queue + "/m1", std::ios::binary | std::ios::trunc) << text;
  // Written again on each run, because an earlier run's delete may have removed it and the count
  // below relies on it.
  std::ofstream(queue + "/m2", std::ios::binary | std::ios::trunc) << "rcpt pf1@corp.example\n";
  std::vector<std::string> recipients;
  const bool message = exstore::smtp_message_recipients(text, &recipients);
  std::unique_ptr<exstore::smtp_queue_admin_c> admin;
  std::unique_ptr<exstore::smtp_virtual_server_c> vs;
  std::unique_ptr<exstore::smtp_link_c> link;
  std::unique_ptr<exstore::smtp_queue_c> q;
  if (exstore::smtp_queue_admin_c::create(&admin) < 0 || admin->GetVirtualServerAdminITF(u"exch2", u"1", &vs) < 0 ||
      vs->NextLink(&link) != exstore::S_OK || link->NextQueue(&q) != exstore::S_OK)
    std::abort();
  exstore::smtp_queue_info_s info;
  // Input that does not parse as a message must not be counted: m2 alone gives 1, a parsed m1
  // makes it 2.
  if (q->GetInfo(&info) < 0 || info.message_count != (message ? 2u : 1u)) std::abort();
  // front() needs a successful parse to yield at least one recipient.
  const std::string target = message ? recipients.front() : "pf1@corp.example";
  exstore::smtp_message_filter_s filter;
  filter.flags = exstore::smtp_filter_by_recipient;
  filter.recipient = plat::utf8_to_utf16(target);
  uint32_t affected = 0;
  if (q->ApplyActionToMessages(filter, exstore::smtp_action_delete, &affected) < 0) return 0;
  // A recipient that is no UTF-8 reaches the queue changed: nothing to compare.
  if (plat::utf16_to_utf8(filter.recipient) != target) return 0;
  for (const char* m : {"/m1", "/m2"}) {
    std::ifstream in(queue + m, std::ios::binary);
    // A file that is gone is a valid outcome of the delete.
    if (!in) continue;
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> still;
    if (!exstore::smtp_message_recipients(left, &still)) continue;
    // Equal sizes are checked first, since this form of std::equal would otherwise read past a
    // shorter target.
    for (const std::string& r : still)
      if (r.size() == target.size() && std::equal(r.begin(), r.end(), target.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        std::abort();
  }
  return 0;
}
