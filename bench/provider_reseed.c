/* The cost of one reseed drawn from the zuv provider, beside the same reseed drawn from OpenSSL's
 * own seed source. Two CTR-DRBGs (AES-256-CTR, strength 256), one whose parent is the EVP_RAND
 * "ZUV" (provider=zuv, loaded through OPENSSL_CONF; its device from the configuration or
 * ZUV_DEVICE), one whose parent is "SEED-SRC" of the default provider, are reseeded COUNT times
 * each, alternating, with prediction resistance; each reseed asks the parent for 256 bits.
 * Prints one line per seed source: its name, the median and the 90th percentile of the
 * microseconds a reseed took, the reseeds made, and the 99th percentile.
 * Usage: zuv-provider-reseed [COUNT]   (default 1000) */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void fail(const char* what) {
  fprintf(stderr, "zuv-provider-reseed: %s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

/* A seed source and a CTR-DRBG seeded from it, instantiated. */
struct chain {
  const char* name;
  EVP_RAND_CTX* seed;
  EVP_RAND_CTX* drbg;
  double* times;
};

static void build(struct chain* chain, const char* name, const char* properties, size_t count) {
  EVP_RAND* seed_rand = EVP_RAND_fetch(NULL, name, properties);
  if (seed_rand == NULL) fail("the seed source is not available (OPENSSL_CONF, OPENSSL_MODULES?)");
  chain->name = name;
  chain->seed = EVP_RAND_CTX_new(seed_rand, NULL);
  EVP_RAND_free(seed_rand);
  if (chain->seed == NULL || !EVP_RAND_instantiate(chain->seed, 0, 0, NULL, 0, NULL)) fail("instantiating the seed source");
  EVP_RAND* ctr = EVP_RAND_fetch(NULL, "CTR-DRBG", "provider=default");
  if (ctr == NULL) fail("no CTR-DRBG");
  chain->drbg = EVP_RAND_CTX_new(ctr, chain->seed);
  EVP_RAND_free(ctr);
  char cipher[] = "AES-256-CTR";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
  static const unsigned char personal[] = "zuv-provider-reseed";
  if (chain->drbg == NULL || !EVP_RAND_instantiate(chain->drbg, 256, 0, personal, sizeof personal, params)) {
    fail("instantiating the CTR-DRBG");
  }
  chain->times = calloc(count, sizeof *chain->times);
  if (chain->times == NULL) fail("out of memory");
}

static void reseed(struct chain* chain, size_t i) {
  const double start = now_us();
  if (!EVP_RAND_reseed(chain->drbg, 1, NULL, 0, NULL, 0)) fail("a reseed failed");
  chain->times[i] = now_us() - start;
}

static void report(const struct chain* chain, size_t count) {
  qsort(chain->times, count, sizeof *chain->times, by_value);
  const double median = count % 2 ? chain->times[count / 2] : (chain->times[count / 2 - 1] + chain->times[count / 2]) / 2;
  printf("%s %.1f %.1f %zu %.1f\n", chain->name, median, chain->times[count * 9 / 10], count,
         chain->times[count * 99 / 100]);
}

int main(int argc, char** argv) {
  const long asked = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
  if (asked < 1) fail("COUNT is a number above 0");
  const size_t count = (size_t)asked;
  if (!OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL)) fail("loading the configuration");
  struct chain zuv, system;
  build(&zuv, "ZUV", "provider=zuv", count);
  build(&system, "SEED-SRC", "provider=default", count);
  /* Proof that bytes arrive: two outputs of the device-seeded DRBG differ. */
  unsigned char a[32], b[32];
  if (!EVP_RAND_generate(zuv.drbg, a, sizeof a, 256, 1, NULL, 0) ||
      !EVP_RAND_generate(zuv.drbg, b, sizeof b, 256, 1, NULL, 0) || memcmp(a, b, sizeof a) == 0) {
    fail("the device-seeded DRBG gave no fresh bytes");
  }
  for (size_t i = 0; i < count; ++i) {
    reseed(&zuv, i);
    reseed(&system, i);
  }
  report(&zuv, count);
  report(&system, count);
  EVP_RAND_CTX_free(zuv.drbg);
  EVP_RAND_CTX_free(zuv.seed);
  EVP_RAND_CTX_free(system.drbg);
  EVP_RAND_CTX_free(system.seed);
  free(zuv.times);
  free(system.times);
  return 0;
}
