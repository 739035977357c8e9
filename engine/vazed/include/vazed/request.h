// The requests of the capture daemon's port as it reads them: the message
// class and code, then the fields in the order they travel (host order, sized
// texts with a 16-bit length). A request is read whole or refused: a cut,
// over-long or unknown message gives a Windows error number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture_protocol.h"

namespace vazed {

// The classes, codes and limits of the protocol are its header's.
using namespace plat::capture;

struct filter_list_s {
  uint16_t type = 0;
  bool exclude = false;
  std::vector<std::string> strings;
};

struct root_record_s {
  uint16_t id = 0;
  uint32_t scenario_id = 0;
  std::string pattern;  // inside the volume, beginning with '/'
  uint32_t flags = 0;
  std::vector<filter_list_s> filters;
};

struct volume_record_s {
  uint16_t id = 0;
  std::string guid_path;  // the driver's form, "\??\Volume{...}\"
  std::vector<root_record_s> roots;
};

struct removal_s {
  uint32_t kind = 0;
  uint16_t id = 0;     // kind without bit 0
  root_record_s root;  // kind with bit 0
};

struct request_s {
  uint32_t cls = 0;
  uint32_t code = 0;
  uint16_t group_id = 0;
  uint16_t volume_id = 0;
  uint16_t root_dir_id = 0;
  uint32_t scenario_id = 0;
  uint32_t kind = 0;  // state kind, parameter id, event form
  uint8_t flag = 0;   // state on/off, parameter flag
  uint32_t value32 = 0;
  uint64_t value64 = 0;  // create-group value, handle, event id, offset, event value
  uint32_t event_type = 0;
  std::string text;   // directory, path, event text
  std::string text2;  // second event string
  std::vector<volume_record_s> volumes;
  std::vector<removal_s> removals;
  std::vector<std::string> paths;
};

// 0 and *out filled, or ERROR_INVALID_PARAMETER (cut short, bytes left over,
// a field out of range) or ERROR_INVALID_FUNCTION (unknown class or code).
uint32_t read_request(const void* data, size_t size, request_s* out);

// The name a failed send traces ("VAZE_CR_GR_OP", ...); "unknown" for others.
const char* request_name(uint32_t cls, uint32_t code);

}  // namespace vazed
