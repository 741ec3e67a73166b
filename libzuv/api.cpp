// The C entry points: check the arguments, find the device behind the context, call it.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "device/zuv.h"
#include "emulated/emulated_device.h"
#include "libzuv/device_name.h"
#include "libzuv/link.h"
#include "libzuv/remote_device.h"
#include "protocol/device.h"

namespace {

// The build sets the version once for the library's file name, its SONAME and this number:
// 0x00MMmmpp for version MM.mm.pp.
constexpr uint32_t library_version = ZUV_LIBRARY_VERSION;

// The context holds a marker and the address of the device object; a context that zuv_init did
// not fill (or that zuv_close cleared) has no marker.
constexpr uint64_t context_marker = 0x7a75762d6f70656eULL;  // "zuv-open"

// The bytes kept at the start of the context's opaque storage. They are moved in and out with
// memcpy, so the storage needs no particular alignment. The slot owns the device: zuv_init puts it
// there and zuv_close deletes it.
struct context_slot {
  uint64_t marker;
  zuv::device* device;
};
static_assert(sizeof(context_slot) <= sizeof(zuv_context), "device slot must fit the context");

// Null for a null context or one without the marker, which callers turn into
// ZUV_ERR_INVALID_ARGUMENT. A zeroed context reads as marker 0 and so counts as not open.
zuv::device* device_of(zuv_context* context) {
  if (context == nullptr) return nullptr;
  context_slot slot;
  std::memcpy(&slot, context->opaque, sizeof slot);
  return slot.marker == context_marker ? slot.device : nullptr;
}

int32_t open_emulated(const std::string& settings_text, int32_t timeout_ms, zuv::device*& opened) {
  zuv::emulator_settings settings;
  std::string error;
  if (!zuv::parse_emulator_settings(settings_text, settings, error)) return ZUV_ERR_INVALID_ARGUMENT;
  // A forced failure opens nothing; a forced success opens the device as an unforced open would.
  const auto forced = settings.forced[size_t(zuv::device_op::init)];
  if (forced && *forced != ZUV_OK) return *forced;
  // The nothrow form gives null when memory runs out, and the next line reports that as a result
  // code instead of letting bad_alloc reach a C caller.
  opened = new (std::nothrow) zuv::emulated_device(settings, std::chrono::milliseconds(timeout_ms));
  return opened != nullptr ? ZUV_OK : ZUV_ERR_CANNOT_OPEN;
}

// The interface is taken at its word: 0 (serial) opens only a device path, 1 (TCP/UDP) only a
// network address; the emulated device opens under both.
bool interface_accepts(int32_t interface_type, zuv::device_kind kind) {
  // The default branch stands for tcp and udp, so a kind added to device_kind counts as a network
  // address until it gets its own case.
  switch (kind) {
    case zuv::device_kind::emulated:
      return true;
    case zuv::device_kind::serial:
      return interface_type == ZUV_INTERFACE_SERIAL;
    default:
      return interface_type == ZUV_INTERFACE_TCPUDP;
  }
}

// Opens the link that the address names and greets the device at its other end.
int32_t open_remote(const zuv::device_address& address, int32_t timeout_ms, int32_t max_read_size,
                    zuv::device*& opened) {
  const std::chrono::milliseconds timeout(timeout_ms);
  std::unique_ptr<zuv::link> connection;
  // Stays in force for a kind without a case below, so the function returns before the still empty
  // connection is used. The emulated kind is such a one, but zuv_init sends it to open_emulated.
  int32_t result = ZUV_ERR_CANNOT_OPEN;
  switch (address.kind) {
    case zuv::device_kind::serial:
      result = zuv::open_serial_link(address.path, connection);
      break;
    case zuv::device_kind::tcp:
      result = zuv::open_tcp_link(address.host, address.port, timeout, connection);
      break;
    // Connecting a UDP socket exchanges no packets, so there is nothing to time here. The timeout
    // still reaches the remote_device below.
    case zuv::device_kind::udp:
      result = zuv::open_udp_link(address.host, address.port, connection);
      break;
    default:
      break;
  }
  if (result != ZUV_OK) return result;
  // The link's ownership moves into the remote_device. The cast relies on zuv_init having refused
  // a max_read_size of 0 or less: a negative one would become a huge size_t.
  auto remote = std::make_unique<zuv::remote_device>(std::move(connection), timeout,
                                                     static_cast<size_t>(max_read_size));
  // On a failed greeting the unique_ptr destroys the device on return, and `opened` stays null.
  if (const int32_t r = remote->hello(); r != ZUV_OK) return r;
  // Only a device that answered leaves the unique_ptr. From here on it is a raw pointer, which
  // zuv_init must store so that zuv_close can delete it.
  opened = remote.release();
  return ZUV_OK;
}

// Calls `operation` on the context's device, or answers an invalid argument when there is none.
template <typename Operation>
int32_t with_device(zuv_context* context, Operation operation) {
  // The operation runs before this returns, so the callers' lambdas may capture their arguments by
  // reference. The device's own result code goes back unchanged.
  zuv::device* device = device_of(context);
  return device != nullptr ? operation(*device) : ZUV_ERR_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

// The context is written only after the device has opened, so each failure leaves its bytes as
// they were. Its old contents are not looked at: a context that is still open has to be closed
// first, or its device pointer is lost.
ZUV_API int32_t zuv_init(zuv_context* context, int32_t interface_type, const char* device, int32_t timeout_ms,
                         int32_t max_read_size) {
  if (context == nullptr || device == nullptr ||
      (interface_type != ZUV_INTERFACE_SERIAL && interface_type != ZUV_INTERFACE_TCPUDP) || timeout_ms <= 0 ||
      max_read_size <= 0) {
    return ZUV_ERR_INVALID_ARGUMENT;
  }
  zuv::device_address address;
  // A name that parses can still be refused: "tcp:host:7000" with ZUV_INTERFACE_SERIAL is an
  // invalid argument, and no connection is tried.
  if (!zuv::parse_device_name(device, address) || !interface_accepts(interface_type, address.kind)) {
    return ZUV_ERR_INVALID_ARGUMENT;
  }
  zuv::device* opened = nullptr;
  const int32_t result = address.kind == zuv::device_kind::emulated
                             ? open_emulated(address.settings, timeout_ms, opened)
                             : open_remote(address, timeout_ms, max_read_size, opened);
  if (result != ZUV_OK) return result;
  // Clears the whole context first, so that the bytes the slot does not cover are zero too.
  std::memset(context, 0, sizeof *context);
  const context_slot slot{context_marker, opened};
  std::memcpy(context->opaque, &slot, sizeof slot);
  return ZUV_OK;
}

// Clearing the context removes the marker, so a second close of the same context answers
// ZUV_ERR_INVALID_ARGUMENT instead of deleting twice. The delete goes through the base class,
// which needs a virtual destructor for that.
ZUV_API int32_t zuv_close(zuv_context* context) {
  zuv::device* device = device_of(context);
  if (device == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  delete device;
  std::memset(context, 0, sizeof *context);
  return ZUV_OK;
}

// Needs no open context. Version 1.2.3 reads as 0x00010203.
ZUV_API uint32_t zuv_version(void) { return library_version; }

// The output pointer is checked before the lambda dereferences it. The other commands check their
// pointers in the same place, ahead of the context.
ZUV_API int32_t zuv_cmd_get_status(zuv_context* context, zuv_status* status) {
  if (status == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.get_status(*status); });
}

ZUV_API int32_t zuv_cmd_get_info(zuv_context* context, zuv_info* info) {
  if (info == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.get_info(*info); });
}

ZUV_API int32_t zuv_cmd_get_config(zuv_context* context, zuv_config* config) {
  if (config == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.get_config(*config); });
}

ZUV_API int32_t zuv_cmd_set_config(zuv_context* context, const zuv_config* config) {
  if (config == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.set_config(*config); });
}

ZUV_API int32_t zuv_cmd_get_statistics(zuv_context* context, zuv_statistics* statistics) {
  if (statistics == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.get_statistics(*statistics); });
}

// Only a one-shot start with a size above 0 must bring a buffer. Any other mode value, known or
// not, is passed on for the device to judge.
ZUV_API int32_t zuv_cmd_start(zuv_context* context, int32_t mode, uint8_t* buffer, uint16_t size) {
  if (mode == ZUV_START_ONE_SHOT && size > 0 && buffer == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.start(mode, buffer, size); });
}

// A null buffer is accepted with size 0, and the call still goes to the device, whose answer is
// returned.
ZUV_API int32_t zuv_read_continuous(zuv_context* context, uint8_t* buffer, uint32_t size) {
  if (size > 0 && buffer == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.read_continuous(buffer, size); });
}

ZUV_API int32_t zuv_cmd_stop(zuv_context* context) {
  return with_device(context, [](zuv::device& d) { return d.stop(); });
}

ZUV_API int32_t zuv_cmd_reset(zuv_context* context) {
  return with_device(context, [](zuv::device& d) { return d.reset(); });
}

// No record is kept here of whether a hash test was begun; init, accumulate and digest each go
// straight to the device.
ZUV_API int32_t zuv_cmd_hash_test_init(zuv_context* context) {
  return with_device(context, [](zuv::device& d) { return d.hash_test_init(); });
}

ZUV_API int32_t zuv_cmd_hash_test_accumulate(zuv_context* context, const zuv_hash_chunk* chunk) {
  // The length may fill the chunk's array but not exceed it, so the device is never told to read
  // past the data. The null check has to come first.
  if (chunk == nullptr || chunk->length > sizeof chunk->data) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.hash_test_accumulate(chunk->data, chunk->length); });
}

// The 32 in the parameter is not enforced by the language, which passes a plain pointer: the
// caller must provide room for 32 bytes.
ZUV_API int32_t zuv_cmd_hash_test_digest(zuv_context* context, uint8_t digest[32]) {
  if (digest == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.hash_test_digest(digest); });
}

ZUV_API int32_t zuv_cmd_update_init(zuv_context* context, uint32_t image_size, zuv_update_status* status) {
  if (status == nullptr) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.update_init(image_size, *status); });
}

// One call carries at most 65535 bytes, the range of `length`, so a larger image takes several.
// Null data is accepted only with length 0.
ZUV_API int32_t zuv_cmd_update_chunk(zuv_context* context, const uint8_t* data, uint16_t length,
                                     zuv_update_status* status) {
  if (status == nullptr || (length > 0 && data == nullptr)) return ZUV_ERR_INVALID_ARGUMENT;
  return with_device(context, [&](zuv::device& d) { return d.update_chunk(data, length, *status); });
}

}  // extern "C"
