// File sending and receiving of the duplex connection.
#include "transport/zknet_duplex.h"

void zknet_duplex_c::_create_saved_files() {}

void zknet_duplex_c::_destroy_saved_files() {}

void zknet_duplex_c::clear_received_files() {}

void zknet_duplex_c::_answer_received_file_query(const unsigned char*, uint64_t, base_serial_data_c&) {}

int32_t zknet_duplex_c::send_file_synch(packets_maker_creator_c*, send_file_data_c*, base_serial_data_c*) {
  return 27;
}

int32_t zknet_duplex_c::send_file_asynch(packets_maker_creator_c*, send_file_data_c*) { return 27; }

int32_t zknet_duplex_c::check_file_asynch_ack(uint32_t, int32_t& result) {
  result = 0;
  return 27;
}

int32_t zknet_duplex_c::wait_for_file_asynch_ack(uint32_t, int32_t& result, base_serial_data_c*) {
  result = 0;
  return 27;
}

uint32_t zknet_duplex_c::_get_num_received_packets(send_file_data_c*, bool& completed, int32_t& code) {
  completed = false;
  code = 27;
  return 0;
}

base_packets_maker_c* zknet_duplex_c::_create_sender_packet_maker(packets_maker_creator_c*, send_file_data_c*,
                                                                  int32_t& code) {
  code = 27;
  return nullptr;
}

int32_t zknet_duplex_c::_send_file(base_packets_maker_c*, send_file_data_c*, bool) { return 27; }

int32_t zknet_duplex_c::_send_file_by_chunks(zknet_header_c&, send_file_data_c*, base_packets_maker_c*) {
  return 27;
}

void zknet_duplex_c::_abort_file_send_due_to_internal_error(zknet_header_c&) {}

int32_t zknet_duplex_c::_recv_file(const zknet_header_c&) { return 27; }

int32_t zknet_duplex_c::_process_resent_file(received_file_data_c*) { return 27; }

int32_t zknet_duplex_c::_recv_file_and_write(received_file_data_c*) { return 27; }

void zknet_duplex_c::_proc_file_recv_packet(received_file_data_c*, const unsigned char*, uint32_t, uint32_t) {}

int32_t zknet_duplex_c::_end_file_recv_send_ack(received_file_data_c*) { return 27; }

void zknet_duplex_c::_deal_with_recv_error(received_file_data_c*) {}
