/*
 * Decodes one request from the front of a client's bytes, keeping no state: an incomplete one is
 * parsed again from its first byte.
 */
#include "share/share_protocol.h"

namespace zuv::share {

size_t parse_request(const uint8_t* data, size_t size, request& out) {
  if (size == 0) return 0;
  // A short read or bulk read returns 0 with `out` still invalid, so test the return value before
  // the kind.
  out = request{};
  switch (data[0]) {
    case request_code::entropy_level:
      out.kind = request_kind::entropy_level;
      return 1;
    case request_code::process_id:
      out.kind = request_kind::process_id;
      return 1;
    case request_code::entropy_per_byte:
      out.kind = request_kind::entropy_per_byte;
      return 1;
    case request_code::write_entropy:
      out.kind = request_kind::write_entropy;
      return 1;
    case request_code::read_now:
    case request_code::read_blocking:
      if (size < 2) return 0;
      out.kind = data[0] == request_code::read_now ? request_kind::read_now : request_kind::read_blocking;
      out.size = data[1];
      return 2;
    case request_code::bulk_read:
      if (size < 5) return 0;
      out.size = get_be32(data + 1);
      // 20 00 01 00 00 asks for 65536 bytes; a refused size still takes all 5.
      out.kind = out.size == 0 || out.size > bulk_limit ? request_kind::invalid : request_kind::bulk_read;
      return 5;
    default:
      return 1;
  }
}

}  // namespace zuv::share
