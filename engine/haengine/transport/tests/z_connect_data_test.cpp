/*
 * Checks how connect data is written as one XML element and read back. One helper fills an object
 * with values away from the defaults and another turns an object into text; the tests compare that
 * text literally, pass it or hand-written text to from_string, and then inspect the fields.
 * Literal comparison fixes attribute names, order and number format, so a change in the writer
 * shows even if the reader would still accept the result. Further cases cover absent attributes,
 * what a refused text has already changed, and escaping.
 */
#include <gtest/gtest.h>

#include <string>

#include "trace_capture.h"
#include "transport/z_connect_data.h"
#include "utl/stream.h"

namespace {

// Serves twice: as the object to write with the conditional attributes present, and as a target
// full of old values that shows which fields a read resets.
z_connect_data_c full() {
  z_connect_data_c d;
  d.prod = 1;
  // 4000000001 lies above the signed 32-bit maximum and 18000000000 below needs more than 32 bits,
  // so a signed or narrowed conversion on the way would change them.
  d.cfg_id = 4000000001u;
  d.host_id = 12;
  d.from_id = 18000000000ULL;
  d.force = true;
  d.response << "SBPReject";
  d.ha_time = 77;
  d.sbp_index = 5;
  d.multi_streams = true;
  d.number_of_streams = 4;
  d.enable_ssl = true;
  d.ssl_ciphers_user_config = true;
  d.ssl_ciphers << "HIGH:!aNULL";
  d.nat_conn_type = 2;
  d.nat_conn_signature = 99;
  d.nat_client_ip << "10.0.0.7";
  d.nat_client_port = 25000;
  d.set_remote_ip(0xC0A80001u);
  d.set_remote_port(25000);
  return d;
}

std::string serialized_text(const z_connect_data_c& d, bool always_streams) {
  // The stream starts with old text, so the exact comparisons in the tests also prove that
  // to_string replaces the content instead of appending to it.
  utl_stream_c out("stale", 5);
  EXPECT_TRUE(d.to_string(out, always_streams));
  return out.c_str();
}

}  // namespace

TEST(ConnectData, FullRoundTrip) {
  z_connect_data_c d = full();
  std::string text = serialized_text(d, false);
  // The remote address travels as one decimal number, 0xC0A80001 as 3232235521, while the NAT
  // client address travels as the text it was given.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?>\n"
            "<ConnDt Prod=\"1\" CfgId=\"4000000001\" HstId=\"12\" FrmId=\"18000000000\" Force=\"True\" "
            "Resp=\"SBPReject\" HaTime=\"77\" SBPIdx=\"5\" EnableSSL=\"True\" SSLCiphersUsrConfig=\"True\" "
            "SSLCiphers=\"HIGH:!aNULL\" MultiStreams=\"True\" NumberofStreams=\"4\" NatConnType=\"2\" "
            "NatConnSignature=\"99\" NatConnClientIP=\"10.0.0.7\" NatConnClientPort=\"25000\" "
            "RemoteIP=\"3232235521\" RemotePort=\"25000\"/>\n");
  z_connect_data_c back;
  ASSERT_TRUE(back.from_string(text.c_str()));
  EXPECT_EQ(back.prod, 1);
  EXPECT_EQ(back.cfg_id, 4000000001u);
  EXPECT_EQ(back.host_id, 12u);
  EXPECT_EQ(back.from_id, 18000000000ULL);
  EXPECT_TRUE(back.force);
  EXPECT_STREQ(back.response.c_str(), "SBPReject");
  EXPECT_EQ(back.ha_time, 77u);
  EXPECT_EQ(back.sbp_index, 5u);
  EXPECT_TRUE(back.multi_streams);
  EXPECT_EQ(back.number_of_streams, 4u);
  EXPECT_TRUE(back.enable_ssl);
  EXPECT_TRUE(back.ssl_ciphers_user_config);
  EXPECT_STREQ(back.ssl_ciphers.c_str(), "HIGH:!aNULL");
  EXPECT_EQ(back.nat_conn_type, 2u);
  EXPECT_EQ(back.nat_conn_signature, 99u);
  EXPECT_STREQ(back.nat_client_ip.c_str(), "10.0.0.7");
  EXPECT_EQ(back.nat_client_port, 25000);
  EXPECT_EQ(back.remote_ip, 0xC0A80001u);
  EXPECT_EQ(back.remote_port, 25000);
}

TEST(ConnectData, DefaultsLeaveOutTheConditionalAttributes) {
  z_connect_data_c d;
  std::string text = serialized_text(d, false);
  // The default prod is -1 but goes out as an unsigned 32-bit number, hence 4294967295. The reader
  // has to turn it back into -1, which is checked further down.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?>\n"
            "<ConnDt Prod=\"4294967295\" CfgId=\"0\" HstId=\"0\" FrmId=\"0\" Force=\"False\" Resp=\"\" "
            "HaTime=\"0\" SBPIdx=\"0\" MultiStreams=\"False\" RemoteIP=\"0\" RemotePort=\"0\"/>\n");
  // With always_streams the stream count is written although multi_streams is false, here with its
  // default of 1.
  EXPECT_NE(serialized_text(d, true).find("MultiStreams=\"False\" NumberofStreams=\"1\" RemoteIP"),
            std::string::npos);

  // Fields left out read back as their defaults, whatever the object held.
  z_connect_data_c back = full();
  ASSERT_TRUE(back.from_string(text.c_str()));
  EXPECT_EQ(back.prod, -1);
  EXPECT_FALSE(back.multi_streams);
  EXPECT_EQ(back.number_of_streams, 1u);
  EXPECT_FALSE(back.enable_ssl);
  EXPECT_EQ(back.nat_conn_type, 0u);
  EXPECT_EQ(back.nat_conn_signature, 0u);
  EXPECT_EQ(back.nat_client_port, 0);
  EXPECT_EQ(back.remote_ip, 0u);
  // Texts that are absent stay as they were.
  EXPECT_STREQ(back.ssl_ciphers.c_str(), "HIGH:!aNULL");
  EXPECT_STREQ(back.nat_client_ip.c_str(), "10.0.0.7");
}

TEST(ConnectData, CipherListOnlyWithTls) {
  const char* text =
      "<?xml version=\"1.0\"?>\n<ConnDt Prod=\"0\" CfgId=\"1\" HstId=\"2\" FrmId=\"3\" Force=\"False\" "
      "Resp=\"\" HaTime=\"0\" SBPIdx=\"1\" EnableSSL=\"False\" SSLCiphersUsrConfig=\"True\" "
      "SSLCiphers=\"LOW\"/>\n";
  z_connect_data_c d;
  d.ssl_ciphers_user_config = true;
  // The text does carry a cipher list, but with EnableSSL false the reader leaves it out, so
  // ssl_ciphers does not become "LOW".
  ASSERT_TRUE(d.from_string(text));
  EXPECT_FALSE(d.enable_ssl);
  EXPECT_STREQ(d.ssl_ciphers.c_str(), "");
  EXPECT_TRUE(d.ssl_ciphers_user_config);
}

TEST(ConnectData, RequiredAndOptionalAttributes) {
  // Without "SBPIdx": read, with 0 and a note for the older peer.
  const char* no_sbp =
      "<?xml version=\"1.0\"?>\n<ConnDt Prod=\"1\" CfgId=\"17\" HstId=\"2\" FrmId=\"3\" Force=\"True\" "
      "Resp=\"r\" HaTime=\"9\"/>\n";
  z_connect_data_c d;
  // Starts at 8 so that the 0 expected below must have been written by from_string.
  d.sbp_index = 8;
  std::string trace = captured_trace_all_levels([&] { EXPECT_TRUE(d.from_string(no_sbp)); });
  EXPECT_NE(trace.find("Version mismatch: scenario [17] coudn't participate in CS HA properly"),
            std::string::npos)
      << trace;
  EXPECT_EQ(d.sbp_index, 0u);
  EXPECT_EQ(d.cfg_id, 17u);
  EXPECT_EQ(d.ha_time, 9u);

  // Without "HaTime": refused, with "Prod" to "Resp" taken.
  const char* no_ha_time =
      "<?xml version=\"1.0\"?>\n<ConnDt Prod=\"6\" CfgId=\"5\" HstId=\"4\" FrmId=\"3\" Force=\"True\" "
      "Resp=\"x\" SBPIdx=\"2\" MultiStreams=\"True\"/>\n";
  z_connect_data_c e;
  e.ha_time = 33;
  e.sbp_index = 44;
  // Reading follows the written order and stops at the first required attribute that is absent.
  // SBPIdx and MultiStreams are in the text but come after HaTime, so 33 and 44 survive. After a
  // false result the object may be partly changed.
  EXPECT_FALSE(e.from_string(no_ha_time));
  EXPECT_EQ(e.prod, 6);
  EXPECT_EQ(e.cfg_id, 5u);
  EXPECT_EQ(e.host_id, 4u);
  EXPECT_EQ(e.from_id, 3u);
  EXPECT_TRUE(e.force);
  EXPECT_STREQ(e.response.c_str(), "x");
  EXPECT_EQ(e.ha_time, 33u);
  EXPECT_EQ(e.sbp_index, 44u);
  EXPECT_FALSE(e.multi_streams);

  for (const char* bad : {"", "not xml", "<?xml version=\"1.0\"?>\n"}) {
    z_connect_data_c f;
    EXPECT_FALSE(f.from_string(bad)) << bad;
  }
  // A null text is refused like any other unreadable one, so it must be tested before it is
  // parsed.
  EXPECT_FALSE(z_connect_data_c().from_string(nullptr));
}

TEST(ConnectData, TextsAreEscaped) {
  z_connect_data_c d;
  d.response << "a \"quoted\" <reply> & more";
  std::string text = serialized_text(d, false);
  // Quotes, angle brackets and the ampersand would break the attribute if written as they are.
  // Reading has to undo the escapes exactly once to get the same text back.
  EXPECT_NE(text.find("Resp=\"a &quot;quoted&quot; &lt;reply&gt; &amp; more\""), std::string::npos)
      << text;
  z_connect_data_c back;
  ASSERT_TRUE(back.from_string(text.c_str()));
  EXPECT_STREQ(back.response.c_str(), "a \"quoted\" <reply> & more");
}
