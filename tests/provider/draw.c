/* Draws bytes from the zuv provider's generator ("ZUV"), in a library context that loads the
 * configuration file named on the command line (a setuid program does not read OPENSSL_CONF):
 *   zuv-draw CONFIG BYTES [TIMES [seeded [queued]]]
 * With "seeded" the bytes come from a CTR-DRBG whose parent is the provider's generator, and which
 * asks it for a seed at each draw (prediction resistance); otherwise from the provider's generator
 * itself. Prints each draw's bytes in hex on a line of its own, and after it "queued: " and the
 * reason of each error the draw left behind though it succeeded; on a failure prints "failed: " and
 * the first error's reason and exits 1. With "queued" an error of the program's own (library
 * ERR_LIB_USER, no reason string) is queued before each draw: a draw must leave it where it was. */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* In a sanitized build: LeakSanitizer cannot run in a setuid program, which may not be traced
 * and reads no options from its environment. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "detect_leaks=0"; }

/* A CTR-DRBG (AES-256) seeded from `parent`, instantiated; NULL when that fails. */
static EVP_RAND_CTX* seeded_drbg(OSSL_LIB_CTX* library, EVP_RAND_CTX* parent) {
  EVP_RAND* ctr = EVP_RAND_fetch(library, "CTR-DRBG", NULL);
  EVP_RAND_CTX* drbg = ctr != NULL ? EVP_RAND_CTX_new(ctr, parent) : NULL;
  EVP_RAND_free(ctr);
  char cipher[] = "AES-256-CTR";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
  if (drbg != NULL && !EVP_RAND_instantiate(drbg, 256, 0, NULL, 0, params)) {
    EVP_RAND_CTX_free(drbg);
    drbg = NULL;
  }
  return drbg;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CONFIG BYTES [TIMES [seeded]]\n", argv[0]);
    return 2;
  }
  const size_t size = (size_t)strtoul(argv[2], NULL, 10);
  const int times = argc > 3 ? atoi(argv[3]) : 1;
  const int seeded = argc > 4 && strcmp(argv[4], "seeded") == 0;
  const int queued = argc > 5 && strcmp(argv[5], "queued") == 0;
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  EVP_RAND* rand = NULL;
  EVP_RAND_CTX* context = NULL;
  EVP_RAND_CTX* drbg = NULL;
  unsigned char* bytes = malloc(size > 0 ? size : 1);
  int ok = library != NULL && bytes != NULL && OSSL_LIB_CTX_load_config(library, argv[1]) &&
           (rand = EVP_RAND_fetch(library, "ZUV", "provider=zuv")) != NULL &&
           (context = EVP_RAND_CTX_new(rand, NULL)) != NULL &&
           EVP_RAND_instantiate(context, 0, 0, NULL, 0, NULL) &&
           (!seeded || (drbg = seeded_drbg(library, context)) != NULL);
  for (int t = 0; ok && t < times; ++t) {
    if (queued) ERR_raise(ERR_LIB_USER, 1);
    ok = seeded ? EVP_RAND_generate(drbg, bytes, size, 256, 1, NULL, 0)
                : EVP_RAND_generate(context, bytes, size, 0, 0, NULL, 0);
    for (size_t i = 0; ok && i < size; ++i) printf("%02x", bytes[i]);
    if (ok) printf("\n");
    for (unsigned long error; ok && (error = ERR_get_error()) != 0;) {
      const char* reason = ERR_reason_error_string(error);
      printf("queued: %s\n", reason != NULL ? reason : "(no reason)");
    }
  }
  if (!ok) {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    printf("failed: %s\n", reason != NULL ? reason : "(no reason)");
    ERR_print_errors_fp(stderr);
  }
  fflush(stdout);
  free(bytes);
  EVP_RAND_CTX_free(drbg);
  EVP_RAND_CTX_free(context);
  EVP_RAND_free(rand);
  OSSL_LIB_CTX_free(library);
  return ok ? 0 : 1;
}
