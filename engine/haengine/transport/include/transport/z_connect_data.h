// The connect data: who is connecting and how, sent by the connecting side
// inside the handshake as the XML element "ConnDt".
#pragma once
#include <cstdint>

#include "utl/stream.h"

class z_connect_data_c {
 public:
  // Connection kinds ("Prod").
  enum : int32_t {
    prod_management = 0,
    prod_replication = 1,
    prod_ha = 2,
    prod_ha2 = 5,
    prod_group = 6,
    prod_additional_stream = 7,
    prod_loose_management = 8,
    prod_nat = 9,
    // A notification sent straight to the control service.
    prod_mng_comm = 10,
  };

  z_connect_data_c() = default;
  virtual ~z_connect_data_c() = default;

  // Replaces out by the text form; "NumberofStreams" is written when
  // multi-stream is set or always_write_streams asks for it.
  bool to_string(utl_stream_c& out, bool always_write_streams) const;
  // True when the seven required attributes were present.
  bool from_string(const char* text);

  void set_remote_ip(uint32_t ip) { remote_ip = ip; }
  void set_remote_port(uint16_t port) { remote_port = port; }

  int32_t prod = -1;
  uint32_t cfg_id = 0;
  uint64_t host_id = 0;
  uint64_t from_id = 0;
  bool force = false;
  utl_stream_c response;
  uint32_t ha_time = 0;
  uint64_t sbp_index = 0;
  bool multi_streams = false;
  uint32_t number_of_streams = 1;
  bool enable_ssl = false;
  bool ssl_ciphers_user_config = false;
  utl_stream_c ssl_ciphers;
  uint32_t nat_conn_type = 0;
  uint32_t nat_conn_signature = 0;
  utl_stream_c nat_client_ip;
  uint16_t nat_client_port = 0;
  uint32_t remote_ip = 0;
  uint16_t remote_port = 0;
  // "EngineAuth": a management-kind connection between two engines (the
  // authentication relay, a parent's configuration change) asks for the
  // deployment proof that engine kinds always run (transport/engine_proof.h).
  bool engine_auth = false;
  // Not on the wire: the accepting side sets it once the peer proved it
  // belongs to this deployment (or the proof is switched off).
  bool proven = false;
};
