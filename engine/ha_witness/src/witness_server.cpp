/*
 * Admits HA connections and lets each one put its lease asks to the shared table. The pair is
 * fixed from the connect data when the connection is accepted, so a command's own values cannot
 * choose another. The table is held by reference and must outlive the server and its receivers,
 * while each receiver keeps its own copy of the output callback.
 */
#include "ha_witness/witness_server.h"

#include <utility>

#include "ha_witness/lease_table.h"
#include "platform/clock.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "utl/stream.h"

namespace {

class witness_recv_c : public z_receiver_c {
 public:
  witness_recv_c(lease_table_c& table, uint32_t pair, const std::function<void(const std::string&)>& say)
      : z_receiver_c(0, 2, 0, true), _table(table), _pair(pair), _say(say) {
    // The peer proved the deployment secret: no management logon here.
    set_logon_gate(false);
  }
  ~witness_recv_c() override { shutdown(); }

  void _on_reset_connection(bool& destroy) override { destroy = true; }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    // The table would give null for an answer, which would make this return false.
    if (command.is_answer()) return true;
    std::string said;
    z_command_c* made = _table.answer(_pair, command, plat::clock().mono_ms(), &said);
    if (!said.empty() && _say) _say(said);
    // Ownership of the answer passes to the caller, or it is deleted here when there is nowhere to
    // put it.
    if (answer) *answer = made;
    else delete made;
    return made != nullptr;
  }

 private:
  lease_table_c& _table;
  const uint32_t _pair;
  const std::function<void(const std::string&)> _say;
};

}  // namespace

witness_server_c::witness_server_c(lease_table_c& table, std::function<void(const std::string&)> say)
    : _table(table), _say(std::move(say)) {}

// The wait is in the destructor's body because _say is still intact there; members are destroyed
// only afterwards.
witness_server_c::~witness_server_c() { receiver_manager()->wait_for_handshakes(); }

z_receiver_c* witness_server_c::_on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd,
                                                   bool* start_receiving) {
  if (start_receiving) *start_receiving = true;
  cd.response.truncate(0);
  if (cd.prod != z_connect_data_c::prod_ha) {
    cd.response << "A witness takes lease connections only";
    return nullptr;
  }
  return new witness_recv_c(_table, cd.cfg_id, _say);
}
