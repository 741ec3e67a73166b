// zuv.so, an OpenSSL 3 provider: the QRNG device as the EVP_RAND algorithm "ZUV", usable as the
// seed source of OpenSSL's DRBGs ([random] seed = ZUV, seed_properties = provider=zuv) and as a
// random generator of its own. Its settings come from its section of openssl.cnf; its bytes from
// seed_device, which hands on only what a healthy device delivered, or from seed_share, zuv-feed's
// share of a device it judges; with_system mixes the system's bytes into either. Every failure is
// an OpenSSL error with one of the reasons below, and so is a source's failure that the system's
// bytes stood in for.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provider/provider_settings.h"
#include "provider/seed_device.h"
#include "provider/seed_share.h"
#include "provider/with_system.h"

namespace {

using zuv::provider::draw_result;
using zuv::provider::failure;

// The provider's error reasons, as `openssl` prints them.
enum reason : int {
  reason_settings = 1,
  reason_cannot_open,
  reason_unhealthy,
  reason_lost,
  reason_not_credited,
  reason_too_weak,
  reason_emulated,
  reason_share_unreachable,
  reason_share_timeout,
  reason_share_untrusted,
  reason_share_lost,
  reason_share_invalid,
  reason_system,
};
const OSSL_ITEM reason_strings[] = {
    {reason_settings, const_cast<char*>("invalid QRNG provider settings")},
    {reason_cannot_open, const_cast<char*>("cannot open the QRNG device")},
    {reason_unhealthy, const_cast<char*>("the QRNG device is not healthy")},
    {reason_lost, const_cast<char*>("the QRNG device was lost")},
    {reason_not_credited,
     const_cast<char*>("the QRNG device's configuration may not be credited with entropy")},
    {reason_too_weak,
     const_cast<char*>("the QRNG device's configuration is too weak for the strength asked")},
    {reason_emulated, const_cast<char*>("the emulated QRNG device is for tests only")},
    {reason_share_unreachable, const_cast<char*>("cannot reach the QRNG share")},
    {reason_share_timeout, const_cast<char*>("the QRNG share did not answer in time")},
    {reason_share_untrusted, const_cast<char*>("the QRNG share is served by an untrusted user")},
    {reason_share_lost, const_cast<char*>("the connection to the QRNG share was lost")},
    {reason_share_invalid, const_cast<char*>("the QRNG share gave an invalid answer")},
    {reason_system, const_cast<char*>("the operating system's random bytes cannot be had")},
    {0, nullptr},
};

/// Bytes handed out by one call; larger requests are split by OpenSSL.
constexpr size_t max_request = 65536;

struct provider_context {
  const OSSL_CORE_HANDLE* handle = nullptr;
  OSSL_FUNC_core_new_error_fn* new_error = nullptr;
  OSSL_FUNC_core_set_error_debug_fn* set_error_debug = nullptr;
  OSSL_FUNC_core_vset_error_fn* vset_error = nullptr;
  std::string settings_error;
  std::unique_ptr<zuv::provider::seed_source> device;
};

// Raises an OpenSSL error with one of the provider's reasons, at the caller's place in the source.
#define ZUV_RAISE(provider, code, ...) \
  raise_at(provider, code, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

void raise_at(const provider_context* provider, int code, const char* file, int line, const char* function,
              const char* format, ...) {
  if (provider->new_error == nullptr || provider->vset_error == nullptr) return;
  provider->new_error(provider->handle);
  if (provider->set_error_debug != nullptr) provider->set_error_debug(provider->handle, file, line, function);
  va_list arguments;
  va_start(arguments, format);
  provider->vset_error(provider->handle, static_cast<uint32_t>(code), format, arguments);
  va_end(arguments);
}

int reason_of(failure kind) {
  switch (kind) {
    case failure::cannot_open:
      return reason_cannot_open;
    case failure::unhealthy:
      return reason_unhealthy;
    case failure::lost:
      return reason_lost;
    case failure::not_credited:
      return reason_not_credited;
    case failure::settings:
      return reason_settings;
    case failure::emulated:
      return reason_emulated;
    case failure::share_unreachable:
      return reason_share_unreachable;
    case failure::share_timeout:
      return reason_share_timeout;
    case failure::share_untrusted:
      return reason_share_untrusted;
    case failure::share_lost:
      return reason_share_lost;
    case failure::share_invalid:
      return reason_share_invalid;
    case failure::system:
      return reason_system;
    case failure::none:
      break;
  }
  return reason_unhealthy;
}

/// The seed source, or null after raising why there is none.
#define ZUV_DEVICE_OF(provider)   \
  ((provider)->device             \
       ? (provider)->device.get() \
       : (ZUV_RAISE(provider, reason_settings, "%s", (provider)->settings_error.c_str()), nullptr))

/// Security strength the device supports: as a seed source it reads as many bytes as carry the
/// entropy asked for, so any credit gives OpenSSL's highest, 256 bits; none gives 0, with the
/// reason raised, which OpenSSL's refusal of a too weak parent then follows.
unsigned strength_of(const provider_context* provider) {
  zuv::provider::seed_source* device = ZUV_DEVICE_OF(provider);
  if (device == nullptr) return 0;
  draw_result result;
  const double per_byte = device->entropy_per_byte(result);
  if (!result) ZUV_RAISE(provider, reason_of(result.kind), "%s", result.detail.c_str());
  return per_byte > 0 ? 256 : 0;
}

// A draw that succeeded on the system's bytes alone still tells why the source gave none.
#define ZUV_RAISE_SYSTEM_ALONE(provider, result)                                                          \
  ZUV_RAISE(provider, reason_of((result).kind), "%s; the operating system's bytes alone were handed out", \
            (result).detail.c_str())

// One EVP_RAND context: its state and the lock OpenSSL may ask for. The device has a lock of its
// own, shared by every context.
struct rand_context {
  provider_context* provider = nullptr;
  int state = EVP_RAND_STATE_UNINITIALISED;
  std::unique_ptr<std::mutex> lock;
};

extern "C" {

void* rand_new(void* provctx, void*, const OSSL_DISPATCH*) {
  auto* ctx = new (std::nothrow) rand_context;
  if (ctx != nullptr) ctx->provider = static_cast<provider_context*>(provctx);
  return ctx;
}

void rand_free(void* vctx) { delete static_cast<rand_context*>(vctx); }

int rand_instantiate(void* vctx, unsigned int, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
  static_cast<rand_context*>(vctx)->state = EVP_RAND_STATE_READY;
  return 1;
}

int rand_uninstantiate(void* vctx) {
  static_cast<rand_context*>(vctx)->state = EVP_RAND_STATE_UNINITIALISED;
  return 1;
}

int rand_generate(void* vctx, unsigned char* out, size_t outlen, unsigned int, int, const unsigned char*,
                  size_t) {
  auto* ctx = static_cast<rand_context*>(vctx);
  zuv::provider::seed_source* device = ZUV_DEVICE_OF(ctx->provider);
  if (device == nullptr) return 0;
  // Used as a generator, its bytes are the device's own: each must be of full entropy.
  for (size_t done = 0; done < outlen;) {
    const size_t part = std::min(outlen - done, max_request);
    const draw_result result = device->draw_full_entropy(out + done, part);
    if (!result) {
      ZUV_RAISE(ctx->provider, reason_of(result.kind), "%s", result.detail.c_str());
      OPENSSL_cleanse(out, outlen);
      return 0;
    }
    if (result.system_alone) ZUV_RAISE_SYSTEM_ALONE(ctx->provider, result);
    done += part;
  }
  return 1;
}

int rand_reseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) { return 1; }

size_t rand_get_seed(void* vctx, unsigned char** pout, int entropy, size_t min_len, size_t max_len, int,
                     const unsigned char* adin, size_t adin_len) {
  auto* ctx = static_cast<rand_context*>(vctx);
  zuv::provider::seed_source* device = ZUV_DEVICE_OF(ctx->provider);
  if (device == nullptr) return 0;
  // As many bytes as carry the entropy asked for, within the lengths allowed.
  std::vector<uint8_t> bytes;
  const draw_result result = device->draw_entropy(static_cast<unsigned>(std::max(entropy, 0)),
                                                  std::max<size_t>(min_len, 1), max_len, bytes);
  if (!result) {
    ZUV_RAISE(ctx->provider, reason_of(result.kind), "%s", result.detail.c_str());
    return 0;
  }
  if (result.system_alone) ZUV_RAISE_SYSTEM_ALONE(ctx->provider, result);
  auto* buffer = static_cast<unsigned char*>(OPENSSL_secure_malloc(bytes.size()));
  if (buffer != nullptr) std::copy(bytes.begin(), bytes.end(), buffer);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (buffer == nullptr) return 0;
  // The caller's additional data is mixed in, as OpenSSL's own seed source does.
  for (size_t i = 0; i < adin_len; ++i) buffer[i % bytes.size()] ^= adin[i];
  *pout = buffer;
  return bytes.size();
}

void rand_clear_seed(void*, unsigned char* out, size_t outlen) { OPENSSL_secure_clear_free(out, outlen); }

int rand_enable_locking(void* vctx) {
  auto* ctx = static_cast<rand_context*>(vctx);
  if (!ctx->lock) ctx->lock = std::make_unique<std::mutex>();
  return 1;
}

int rand_lock(void* vctx) {
  auto* ctx = static_cast<rand_context*>(vctx);
  if (ctx->lock) ctx->lock->lock();
  return 1;
}

void rand_unlock(void* vctx) {
  auto* ctx = static_cast<rand_context*>(vctx);
  if (ctx->lock) ctx->lock->unlock();
}

const OSSL_PARAM* rand_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM known[] = {
      OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
      OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
      OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
      OSSL_PARAM_END,
  };
  return known;
}

int rand_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* ctx = static_cast<rand_context*>(vctx);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p != nullptr && !OSSL_PARAM_set_int(p, ctx->state)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, strength_of(ctx->provider))) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, max_request)) return 0;
  return 1;
}

int rand_verify_zeroization(void*) { return 1; }

using function = void (*)();
const OSSL_DISPATCH rand_functions[] = {
    {OSSL_FUNC_RAND_NEWCTX, reinterpret_cast<function>(rand_new)},
    {OSSL_FUNC_RAND_FREECTX, reinterpret_cast<function>(rand_free)},
    {OSSL_FUNC_RAND_INSTANTIATE, reinterpret_cast<function>(rand_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, reinterpret_cast<function>(rand_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, reinterpret_cast<function>(rand_generate)},
    {OSSL_FUNC_RAND_RESEED, reinterpret_cast<function>(rand_reseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, reinterpret_cast<function>(rand_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, reinterpret_cast<function>(rand_lock)},
    {OSSL_FUNC_RAND_UNLOCK, reinterpret_cast<function>(rand_unlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, reinterpret_cast<function>(rand_gettable_ctx_params)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, reinterpret_cast<function>(rand_get_ctx_params)},
    {OSSL_FUNC_RAND_VERIFY_ZEROIZATION, reinterpret_cast<function>(rand_verify_zeroization)},
    {OSSL_FUNC_RAND_GET_SEED, reinterpret_cast<function>(rand_get_seed)},
    {OSSL_FUNC_RAND_CLEAR_SEED, reinterpret_cast<function>(rand_clear_seed)},
    {0, nullptr},
};

const OSSL_ALGORITHM rand_algorithms[] = {
    {"ZUV", "provider=zuv", rand_functions, "the QRNG device, read only while healthy"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provider_query(void*, int operation, int* no_cache) {
  *no_cache = 0;
  return operation == OSSL_OP_RAND ? rand_algorithms : nullptr;
}

const OSSL_ITEM* provider_reasons(void*) { return reason_strings; }

const OSSL_PARAM* provider_gettable_params(void*) {
  static const OSSL_PARAM known[] = {
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
      OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
      OSSL_PARAM_END,
  };
  return known;
}

int provider_get_params(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
  if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "zuv QRNG provider")) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
  if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, ZUV_VERSION_TEXT)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
  if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, ZUV_VERSION_TEXT)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
  if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
  return 1;
}

// Unloading the provider frees its settings and ends the connection to the share; the device is open
// only during a draw.
void provider_teardown(void* provctx) { delete static_cast<provider_context*>(provctx); }

const OSSL_DISPATCH provider_functions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<function>(provider_teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<function>(provider_query)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<function>(provider_reasons)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<function>(provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<function>(provider_get_params)},
    {0, nullptr},
};

}  // extern "C"

}  // namespace

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE* handle,
                                                                         const OSSL_DISPATCH* in,
                                                                         const OSSL_DISPATCH** out,
                                                                         void** provctx) {
  auto context = std::make_unique<provider_context>();
  context->handle = handle;
  OSSL_FUNC_core_get_params_fn* get_params = nullptr;
  for (; in->function_id != 0; ++in) {
    switch (in->function_id) {
      case OSSL_FUNC_CORE_GET_PARAMS:
        get_params = OSSL_FUNC_core_get_params(in);
        break;
      case OSSL_FUNC_CORE_NEW_ERROR:
        context->new_error = OSSL_FUNC_core_new_error(in);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        context->set_error_debug = OSSL_FUNC_core_set_error_debug(in);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        context->vset_error = OSSL_FUNC_core_vset_error(in);
        break;
      default:
        break;
    }
  }
  // The keys of the provider's section of openssl.cnf.
  char* device = nullptr;
  char* interface = nullptr;
  char* timeout = nullptr;
  char* max_read_size = nullptr;
  char* allow_emulated = nullptr;
  char* share = nullptr;
  char* share_user = nullptr;
  char* with_system = nullptr;
  char* share_ca = nullptr;
  char* share_cert = nullptr;
  char* share_key = nullptr;
  OSSL_PARAM wanted[] = {
      OSSL_PARAM_construct_utf8_ptr("device", &device, 0),
      OSSL_PARAM_construct_utf8_ptr("interface", &interface, 0),
      OSSL_PARAM_construct_utf8_ptr("timeout", &timeout, 0),
      OSSL_PARAM_construct_utf8_ptr("max_read_size", &max_read_size, 0),
      OSSL_PARAM_construct_utf8_ptr("allow_emulated", &allow_emulated, 0),
      OSSL_PARAM_construct_utf8_ptr("share", &share, 0),
      OSSL_PARAM_construct_utf8_ptr("share_user", &share_user, 0),
      OSSL_PARAM_construct_utf8_ptr("with_system", &with_system, 0),
      OSSL_PARAM_construct_utf8_ptr("share_ca", &share_ca, 0),
      OSSL_PARAM_construct_utf8_ptr("share_cert", &share_cert, 0),
      OSSL_PARAM_construct_utf8_ptr("share_key", &share_key, 0),
      OSSL_PARAM_construct_end(),
  };
  if (get_params != nullptr && !get_params(handle, wanted)) return 0;
  zuv::provider::configured_texts texts;
  if (device != nullptr) texts.device = device;
  if (interface != nullptr) texts.interface = interface;
  if (timeout != nullptr) texts.timeout = timeout;
  if (max_read_size != nullptr) texts.max_read_size = max_read_size;
  if (allow_emulated != nullptr) texts.allow_emulated = allow_emulated;
  if (share != nullptr) texts.share = share;
  if (share_user != nullptr) texts.share_user = share_user;
  if (with_system != nullptr) texts.with_system = with_system;
  if (share_ca != nullptr) texts.share_ca = share_ca;
  if (share_cert != nullptr) texts.share_cert = share_cert;
  if (share_key != nullptr) texts.share_key = share_key;
  zuv::provider::provider_settings settings;
  // Settings that do not hold are reported by each request, with the provider's reason. In a
  // setuid, setgid or file-capability program the environment belongs to whoever started it and
  // names no device: secure_getenv answers nothing there, as OpenSSL does for its own variables.
  // The share is named by the configuration alone.
  if (zuv::provider::resolve_settings(texts, secure_getenv("ZUV_DEVICE"), secure_getenv("ZUV_INTERFACE"),
                                      settings, context->settings_error)) {
    const bool shared = !settings.shares.empty();
    if (shared) {
      context->device = std::make_unique<zuv::provider::seed_share>(settings);
    } else {
      context->device = std::make_unique<zuv::provider::seed_device>(settings);
    }
    if (settings.with_system) {
      context->device = std::make_unique<zuv::provider::with_system_source>(
          std::move(context->device),
          shared ? "the QRNG share " + settings.shares.front() : "the QRNG device " + settings.device);
    }
  }
  *out = provider_functions;
  *provctx = context.release();
  return 1;
}
