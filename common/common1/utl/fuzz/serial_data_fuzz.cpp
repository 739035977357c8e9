// Records in the system's serial form, as peers send them and its own files
// keep them. The first byte is the length of a small script, each script byte
// one extraction (numbers of every width, strings, sized blocks, and a sized
// block read again as a nested record); the rest of the input is the record.
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "utl/serial_data.h"

namespace {

void walk(base_serial_data_c& in, const uint8_t* script, size_t steps, int depth) {
  for (size_t i = 0; i < steps && !in.is_bad(); ++i) {
    switch (script[i] % 10) {
      case 0: in.extract_char(); break;
      case 1: in.extract_bool(); break;
      case 2: in.extract_short(); break;
      case 3: in.extract_uint(); break;
      case 4: in.extract_int64(); break;
      case 5: {
        const char* s = in.extract_string();
        if (s) (void)std::strlen(s);
        break;
      }
      case 6: {
        size_t n = 0;
        const void* p = in.extract_sized(&n);
        if (p && n) {
          unsigned char first, last;
          std::memcpy(&first, p, 1);
          std::memcpy(&last, static_cast<const unsigned char*>(p) + n - 1, 1);
        }
        break;
      }
      case 7: {
        // A nested record: a sized block read with the same reader.
        size_t n = 0;
        const void* p = in.extract_sized(&n);
        if (p && depth < 4) {
          base_serial_data_c nested(p, n);
          nested.rewind();
          walk(nested, script + i + 1, steps - i - 1, depth + 1);
        }
        break;
      }
      case 8: {
        unsigned char raw[16];
        in.extract(raw, script[i] % sizeof raw);
        break;
      }
      default: {
        // The fixed-buffer reader over the same bytes.
        buffer_serial_data_c view(const_cast<unsigned char*>(in.get_data()), in.get_size());
        view.seek(in.get_position());
        size_t n = 0;
        view.extract_sized(&n);
        view.extract_string();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t steps = data[0] % 17;
  if (size < 1 + steps) return 0;
  base_serial_data_c in(data + 1 + steps, size - 1 - steps);
  in.rewind();
  walk(in, data + 1, steps, 0);
  return 0;
}
