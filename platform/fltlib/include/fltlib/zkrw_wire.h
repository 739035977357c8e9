// What the engine and the rewind-overlay daemon both know of the filter "zkrw":
// its names, the request kinds and the form of a fetch's reply (kind, code and
// data length as little-endian u32, then the data).
#pragma once
#include <cstddef>
#include <cstdint>

namespace zkrw_wire {
inline constexpr uint32_t start_subject = 1;
inline constexpr uint32_t stop_subject = 2;
inline constexpr uint32_t fetch_message = 3;
inline constexpr uint32_t error_message = 4;
inline constexpr uint32_t set_config = 5;
inline constexpr size_t reply_size = 1024;
inline constexpr size_t reply_header = 12;
inline constexpr size_t max_reply_data = reply_size - reply_header;
inline constexpr const char* filter_name = "zkrw";
inline constexpr const char16_t* filter_name16 = u"zkrw";
inline constexpr const char16_t* port_name = u"\\ZkrwMiniFilterPort";
inline constexpr const char* message_event = "Global\\ZkrwMsgInQueueEvent";
}  // namespace zkrw_wire
