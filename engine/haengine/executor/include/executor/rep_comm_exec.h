// The basic executor: answers the general commands (executor category 0) that
// belong to no scenario. The answer is made before the handler runs (same
// type and sequence number, addressed to the request's "FromId"); a request
// that can have no answer (an answer itself, or "FromId" 0 for any type but
// "GetAllStates") runs nothing. Types whose handlers this engine lacks are
// answered "Result" false and notified as not available.
//
//   z_command_c* answer = nullptr;
//   rep_comm_exec_n::execute(request, &answer, this);   // the receiver sends *answer back
//   delete answer;
#pragma once

class z_command_c;
class z_data_c;
class z_receiver_c;

namespace rep_comm_exec_n {

// via: the connection the request came on, or null; an answer relayed from
// another engine is marked on it. The bool is the handler's result.
bool execute(z_command_c& request, z_command_c** answer, z_receiver_c* via = nullptr);

// ----- handlers
// "Authentication": relays along the request's "routing_tree", else
// authenticates here.
bool _authentication(z_command_c& request, z_command_c& answer, z_receiver_c* via);
bool _do_authentication(z_command_c& request, z_command_c& answer, z_receiver_c* via);
// "ExecuteAction": "update_setting" (any case) reloads the NAT settings; other
// names go to the scenario named by "ScenarioID" and "HostIndex".
bool _execute_action(z_command_c& request, z_command_c& answer);

}  // namespace rep_comm_exec_n
