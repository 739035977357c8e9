#include "service/rep_conn_man.h"

#include <atomic>
#include <cstring>

#include "service/engine_units.h"
#include "tlog/zktr.h"
#include "transport/z_connect_data.h"
#include "utl/config.h"
#include "utl/utl_n.h"

namespace rep_conn_man_n {
namespace {

std::atomic<uint16_t> listening_port{0};
std::atomic<rep_conn_man_c*> the_manager{nullptr};
std::atomic<bool> process_exiting{false};
std::atomic<bool> nat_stopped{false};

}  // namespace

rep_conn_man_c::rep_conn_man_c() {
  ZKTR_ENTRY("rep_conn_man_c::rep_conn_man_c");
  cfg_value_c* v = cfg_find_value("PermittedIP", nullptr);
  if (!v) return;
  for (uint64_t i = 0; i < v->value_count(); ++i, v->next_string()) {
    const char* line = v->current_string();
    if (!line) continue;
    // The values of one line are separated by blanks.
    std::string text(line);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t start = text.find_first_not_of(" \t", pos);
      if (start == std::string::npos) break;
      size_t end = text.find_first_of(" \t", start);
      std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (utl_n::is_valid_ip_string(word.c_str()))
        _permitted.push_back(word);
      else
        ZKTR_PRINT(TR_ERROR, "Unexpected value %s for %s\n", word.c_str(), "PermittedIP");
      pos = end == std::string::npos ? text.size() : end;
    }
  }
}

rep_conn_man_c::~rep_conn_man_c() { receiver_manager()->wait_for_handshakes(); }

bool rep_conn_man_c::_is_ip_permitted(const char* address) const {
  if (_permitted.empty()) return true;
  for (const auto& p : _permitted)
    if (address && p == address) return true;
  return false;
}

z_receiver_c* rep_conn_man_c::_on_new_connection(uint32_t remote_ip, uint32_t, uint16_t,
                                                 z_connect_data_c& connect_data, bool* start_receiving) {
  ZKTR_ENTRY("rep_conn_man_c::_on_new_connection");
  if (start_receiving) *start_receiving = true;
  char peer[32] = "";
  utl_n::ip_to_string(remote_ip, peer);
  utl_stream_c text;
  if (connect_data.to_string(text, false))
    ZKTR_PRINT(TR_DEBUG, "Received connection from %s [%s]", peer, text.c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Unable to serialize connection data to string");
  // No receivers exist yet: every kind of peer is refused ("Empty").
  return nullptr;
}

bool init(uint16_t port) {
  ZKTR_ENTRY("rep_conn_man_n::init");
  listening_port = port;
  auto* manager = new rep_conn_man_c;
  if (manager->receiver_manager()->is_bound(port)) {
    ZKTR_PRINT(TR_ERROR, "Port %d is already bound.\n", port);
    delete manager;
    return false;
  }
  if (rep_nat_man_c* nat = rep_nat_man_c::get_instance()) {
    if (!nat->init()) {
      ZKTR_PRINT(TR_ERROR, "Fail to initialize NAT connections.\n");
      delete manager;
      return false;
    }
  } else {
    ZKTR_PRINT(TR_DEBUG, "No NAT manager: NAT connections are not served\n");
  }
  // Kept for the life of the process.
  delete the_manager.exchange(manager);
  return true;
}

bool start_accept() {
  ZKTR_ENTRY("rep_conn_man_n::start_accept");
  rep_conn_man_c* manager = the_manager.load();
  const uint16_t p = listening_port.load();
  if (p == 0 || !manager) return false;
  ZKTR_PRINT(TR_DEBUG, "Start listening on port %u\n", static_cast<unsigned>(p));
  const bool ok = manager->receiver_manager()->start_accept(p);
  // Handshakes still running hold sockets and pool tasks; the pool goes next.
  manager->receiver_manager()->wait_for_handshakes();
  return ok;
}

bool interrupt_accept() {
  ZKTR_ENTRY("rep_conn_man_n::interrupt_accept");
  process_exiting = true;
  rep_conn_man_c* manager = the_manager.load();
  const uint16_t p = listening_port.load();
  if (p == 0 || !manager) return false;
  manager->receiver_manager()->_interrupt();
  ZKTR_PRINT(TR_DEBUG, "Listening on port %u interrupted\n", static_cast<unsigned>(p));
  nat_stopped = true;
  if (rep_nat_man_c* nat = rep_nat_man_c::get_instance()) nat->_destroy();
  return true;
}

uint16_t port() { return listening_port.load(); }
bool is_process_exiting() { return process_exiting.load(); }
bool is_nat_stopped() { return nat_stopped.load(); }
rep_conn_man_c* manager() { return the_manager.load(); }

}  // namespace rep_conn_man_n
