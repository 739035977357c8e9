// The SMTP queue administration of the host's Exchange 2000/2003 servers, as a
// stand-in over files: each Exchange server's SMTP virtual servers, their
// links, each link's queues and the messages queued in them.
//
// Files under the host root:
//   exstore/smtp_queue/<server>/<instance>/<link>/link      "actions <n>": the
//                        link actions it supports (bit 1: connect now)
//   exstore/smtp_queue/<server>/<instance>/<link>/<queue>/<message>
//                        one "rcpt <address>" line per recipient
//   exstore/smtp_queue/calls.log  "delete <server> <instance> <link> <queue>
//                        <recipient> <count>" and "connect <server> <instance>
//                        <link>", one line a call that changed something
// Server names compare without case (as computer names do); a name holding
// "/", "..", a control character or nothing is never looked up. Links,
// queues and messages are listed in name order, at most max_entries each;
// a message file over max_message_bytes is not a message.
//
//   std::unique_ptr<exstore::smtp_queue_admin_c> admin;
//   exstore::smtp_queue_admin_c::create(&admin);
//   std::unique_ptr<exstore::smtp_virtual_server_c> vs;
//   if (admin->GetVirtualServerAdminITF(u"EXCH2", u"1", &vs) >= 0) ...
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exstore/exstore.h"

namespace exstore {

inline constexpr hresult_t S_FALSE = 1;
// No such virtual server on that computer.
inline constexpr hresult_t E_NO_VIRTUAL_SERVER = static_cast<hresult_t>(0x80070035u);
inline constexpr uint32_t smtp_info_version = 4;
inline constexpr uint32_t smtp_filter_by_recipient = 4;
inline constexpr uint32_t smtp_action_delete = 16;
inline constexpr uint32_t smtp_link_connect = 1;
inline constexpr size_t smtp_max_entries = 10'000;
inline constexpr size_t smtp_max_message_bytes = 64 * 1024;

struct smtp_link_info_s {
  uint32_t version = smtp_info_version;
  std::u16string name;
  uint32_t supported_actions = 0;
};
struct smtp_queue_info_s {
  uint32_t version = smtp_info_version;
  std::u16string name;
  uint32_t message_count = 0;
};
struct smtp_message_filter_s {
  uint32_t version = smtp_info_version;
  uint32_t flags = 0;
  std::u16string recipient;
};

// The message actions of one queue.
class smtp_queue_c {
 public:
  hresult_t GetInfo(smtp_queue_info_s* out);
  // Delete by recipient takes that recipient (compared whole, without case)
  // off every message of the queue; a message left without recipients is
  // removed. affected: the messages that held the recipient.
  hresult_t ApplyActionToMessages(const smtp_message_filter_s& filter, uint32_t action, uint32_t* affected);

 private:
  friend class smtp_link_c;
  smtp_queue_c(std::string dir, std::string trail) : _dir(std::move(dir)), _trail(std::move(trail)) {}
  std::string _dir;
  std::string _trail;  // "<server> <instance> <link> <queue>" for the log
};

class smtp_link_c {
 public:
  hresult_t GetInfo(smtp_link_info_s* out);
  // The queues one at a time: S_OK with the next, S_FALSE after the last.
  hresult_t NextQueue(std::unique_ptr<smtp_queue_c>* out);
  hresult_t ApplyActionToLinks(uint32_t action);

 private:
  friend class smtp_virtual_server_c;
  smtp_link_c(std::string dir, std::string trail);
  std::string _dir;
  std::string _trail;
  std::vector<std::string> _queues;
  size_t _next = 0;
};

class smtp_virtual_server_c {
 public:
  // The links one at a time: S_OK with the next, S_FALSE after the last.
  hresult_t NextLink(std::unique_ptr<smtp_link_c>* out);

 private:
  friend class smtp_queue_admin_c;
  smtp_virtual_server_c(std::string dir, std::string trail);
  std::string _dir;
  std::string _trail;
  std::vector<std::string> _links;
  size_t _next = 0;
};

class smtp_queue_admin_c {
 public:
  // Fails with a scripted "fail smtp.create" of the state file.
  static hresult_t create(std::unique_ptr<smtp_queue_admin_c>* out);
  hresult_t GetVirtualServerAdminITF(const std::u16string& computer, const std::u16string& instance,
                                     std::unique_ptr<smtp_virtual_server_c>* out);

 private:
  smtp_queue_admin_c() = default;
};

// The recipients of a message file's text; false when it is not one.
bool smtp_message_recipients(const std::string& text, std::vector<std::string>* out);

}  // namespace exstore
