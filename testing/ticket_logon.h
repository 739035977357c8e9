// A management client's logon with a Kerberos ticket of a test's KDC
// (test_kdc.h) at the engine a sender is connected to.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "env_scope.h"
#include "test_kdc.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"

namespace ha_test {

// The user's ticket is taken (into <kdc>/<user>.ccache) and the exchange run
// until it ends; the level granted (3: full rights).
inline int ticket_logon(z_sender_c& sender, test_kdc_c& kdc, const std::string& user, const std::string& password,
                        const std::string& spn) {
  const std::string ccache = "FILE:" + kdc.dir() + "/" + user + ".ccache";
  EXPECT_TRUE(kdc.kinit(user, password, ccache));
  env_scope_c own_ticket("KRB5CCNAME", ccache.c_str());
  authentication_client_c client;
  EXPECT_TRUE(client.set_credentials(0, nullptr, nullptr, nullptr));
  z_command_c logon(z_cmd::authentication, 'R', 1);
  logon.data()->add_generic_value("auth_id", 1ull);
  EXPECT_TRUE(client.authorize_start(logon.data(), spn.c_str()));
  for (int i = 0; i < 4; ++i) {
    z_command_c reply;
    EXPECT_EQ(sender.send_command_sync(logon, &reply), zknet_ok);
    authentication_server_c::response_s r;
    r.load_from_xml_tree(reply.data());
    bool more = false;
    char text[4096] = {};
    if (!client.authorize_continue(&r, logon.data(), &more, text) || !more) break;
  }
  return client.granted_level();
}

}  // namespace ha_test
