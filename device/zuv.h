/* Device library interface: the 17 operations and the byte-exact records
 * exchanged with the QRNG device library. */
#ifndef ZUV_H
#define ZUV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ZUV_API marks the operations: exported while the library itself is built, imported from
 * zuv.dll by programs that use it on Windows, and plain declarations where the operations are
 * linked from a static library or object (define ZUV_STATIC). */
#if defined(ZUV_BUILDING_LIBRARY)
#if defined(_WIN32)
#define ZUV_API __declspec(dllexport)
#else
#define ZUV_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(ZUV_STATIC)
#define ZUV_API __declspec(dllimport)
#else
#define ZUV_API
#endif

/* Library results. 0 is success, -6 a refusal by the device (NACK); the
 * others are host-side failures. -1 and -5 are never returned by the library:
 * the self-test uses them for its own verdicts. */
enum zuv_result {
  ZUV_OK = 0,
  ZUV_ERR_INVALID_ARGUMENT = -2, /* bad argument or device name */
  ZUV_ERR_CANNOT_OPEN = -3,      /* the device could not be opened */
  ZUV_ERR_TIMEOUT = -4,          /* no answer within the timeout */
  ZUV_ERR_NACK = -6,             /* the device refused the command */
  ZUV_ERR_LINK = -7,             /* the link failed or was closed */
  ZUV_ERR_PROTOCOL = -8,         /* an answer that breaks the protocol */
  ZUV_ERR_NO_SUCH_DEVICE = -9,   /* open: the device does not exist */
  ZUV_ERR_PERMISSION = -10,      /* open: access to the device denied */
  ZUV_ERR_REFUSED = -11,         /* open: connection refused */
  ZUV_ERR_NOT_A_DEVICE = -12     /* open: the path is not a serial device */
};

/* The link zuv_init opens (its interface_type): a serial line by its path, or a device reached
 * over the network as HOST:PORT (TCP), tcp:HOST:PORT or udp:HOST:PORT. */
enum zuv_interface {
  ZUV_INTERFACE_SERIAL = 0,
  ZUV_INTERFACE_TCPUDP = 1
};

/* The mode of zuv_cmd_start: continuous mode (no buffer, size 0), read afterwards with
 * zuv_read_continuous until zuv_cmd_stop; or one request that fills the buffer with size bytes. */
enum zuv_start_mode {
  ZUV_START_CONTINUOUS = 0,
  ZUV_START_ONE_SHOT = 1
};

/* Opaque state of an open device, 72 bytes, 8-aligned. */
typedef struct zuv_context {
  uint64_t opaque[9];
} zuv_context;

#pragma pack(push, 1)

typedef struct zuv_status {
  uint8_t initialized : 1;
  uint8_t startup_test_in_progress : 1;
  uint8_t voltage_low : 1;
  uint8_t voltage_high : 1;
  uint8_t voltage_undefined : 1;
  uint8_t bitcount : 1;
  uint8_t repetition_count : 1;
  uint8_t adaptive_proportion : 1;
  int32_t ready_bytes;
} zuv_status;

typedef struct zuv_info {
  uint32_t core_version;
  uint32_t fw_version;
  char serial[24];
  char hw_info[24];
} zuv_info;

typedef struct zuv_config {
  uint8_t postprocess;
  float initial_level;
  uint8_t startup_test : 1;
  uint8_t auto_calibration : 1;
  uint8_t repetition_count : 1;
  uint8_t adaptive_proportion : 1;
  uint8_t bit_count : 1;
  uint8_t generate_on_error : 1;
  uint8_t reserved : 2;
  uint8_t n_lsbits;
  uint8_t hash_input_size;
  uint16_t block_size;
  uint16_t autocalibration_target;
} zuv_config;

typedef struct zuv_statistics {
  uint64_t generated_bytes;
  int32_t repetition_count_failures;
  int32_t adaptive_proportion_failures;
  int32_t bitcount_failures;
  int32_t speed;
  uint16_t sensif_average;
  float ledctrl_level;
} zuv_statistics;

typedef struct zuv_hash_chunk {
  uint16_t length;
  uint8_t data[1024];
} zuv_hash_chunk;

typedef struct zuv_update_status {
  uint8_t status;
  int32_t remaining;
} zuv_update_status;

#pragma pack(pop)

ZUV_API int32_t zuv_init(zuv_context* context, int32_t interface_type, const char* device,
                         int32_t timeout_ms, int32_t max_read_size);
ZUV_API int32_t zuv_close(zuv_context* context);
ZUV_API uint32_t zuv_version(void);
ZUV_API int32_t zuv_cmd_get_status(zuv_context* context, zuv_status* status);
ZUV_API int32_t zuv_cmd_get_info(zuv_context* context, zuv_info* info);
ZUV_API int32_t zuv_cmd_get_config(zuv_context* context, zuv_config* config);
ZUV_API int32_t zuv_cmd_set_config(zuv_context* context, const zuv_config* config);
ZUV_API int32_t zuv_cmd_get_statistics(zuv_context* context, zuv_statistics* statistics);
ZUV_API int32_t zuv_cmd_start(zuv_context* context, int32_t mode, uint8_t* buffer, uint16_t size);
ZUV_API int32_t zuv_read_continuous(zuv_context* context, uint8_t* buffer, uint32_t size);
ZUV_API int32_t zuv_cmd_stop(zuv_context* context);
ZUV_API int32_t zuv_cmd_reset(zuv_context* context);
ZUV_API int32_t zuv_cmd_hash_test_init(zuv_context* context);
ZUV_API int32_t zuv_cmd_hash_test_accumulate(zuv_context* context, const zuv_hash_chunk* chunk);
ZUV_API int32_t zuv_cmd_hash_test_digest(zuv_context* context, uint8_t digest[32]);
ZUV_API int32_t zuv_cmd_update_init(zuv_context* context, uint32_t image_size,
                                    zuv_update_status* status);
ZUV_API int32_t zuv_cmd_update_chunk(zuv_context* context, const uint8_t* data, uint16_t length,
                                     zuv_update_status* status);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(zuv_context) == 72 && alignof(zuv_context) == 8, "zuv_context layout");
static_assert(sizeof(zuv_status) == 5 && offsetof(zuv_status, ready_bytes) == 1, "zuv_status layout");
static_assert(sizeof(zuv_info) == 56 && offsetof(zuv_info, fw_version) == 4 &&
                  offsetof(zuv_info, serial) == 8 && offsetof(zuv_info, hw_info) == 32,
              "zuv_info layout");
static_assert(sizeof(zuv_config) == 12 && offsetof(zuv_config, initial_level) == 1 &&
                  offsetof(zuv_config, n_lsbits) == 6 && offsetof(zuv_config, hash_input_size) == 7 &&
                  offsetof(zuv_config, block_size) == 8 &&
                  offsetof(zuv_config, autocalibration_target) == 10,
              "zuv_config layout");
static_assert(sizeof(zuv_statistics) == 30 && offsetof(zuv_statistics, repetition_count_failures) == 8 &&
                  offsetof(zuv_statistics, adaptive_proportion_failures) == 12 &&
                  offsetof(zuv_statistics, bitcount_failures) == 16 &&
                  offsetof(zuv_statistics, speed) == 20 &&
                  offsetof(zuv_statistics, sensif_average) == 24 &&
                  offsetof(zuv_statistics, ledctrl_level) == 26,
              "zuv_statistics layout");
static_assert(sizeof(zuv_hash_chunk) == 1026 && offsetof(zuv_hash_chunk, data) == 2, "zuv_hash_chunk layout");
static_assert(sizeof(zuv_update_status) == 5 && offsetof(zuv_update_status, remaining) == 1,
              "zuv_update_status layout");
static_assert(sizeof(float) == 4, "float must be IEEE single precision");
#endif

#endif /* ZUV_H */
