/* Draws bytes straight from the zuv provider's generator ("ZUV"), in a library context that loads
 * the configuration file named on the command line (a setuid program does not read OPENSSL_CONF):
 *   zuv-draw CONFIG BYTES [TIMES]
 * Prints each draw's bytes in hex on a line of its own; on a failure prints "failed: " and the
 * first error's reason and exits 1. */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

/* In a sanitized build: LeakSanitizer cannot run in a setuid program, which may not be traced
 * and reads no options from its environment. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CONFIG BYTES [TIMES]\n", argv[0]);
    return 2;
  }
  const size_t size = (size_t)strtoul(argv[2], NULL, 10);
  const int times = argc > 3 ? atoi(argv[3]) : 1;
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  EVP_RAND* rand = NULL;
  EVP_RAND_CTX* context = NULL;
  unsigned char* bytes = malloc(size > 0 ? size : 1);
  int ok = library != NULL && bytes != NULL && OSSL_LIB_CTX_load_config(library, argv[1]) &&
           (rand = EVP_RAND_fetch(library, "ZUV", "provider=zuv")) != NULL &&
           (context = EVP_RAND_CTX_new(rand, NULL)) != NULL && EVP_RAND_instantiate(context, 0, 0, NULL, 0, NULL);
  for (int t = 0; ok && t < times; ++t) {
    ok = EVP_RAND_generate(context, bytes, size, 0, 0, NULL, 0);
    for (size_t i = 0; ok && i < size; ++i) printf("%02x", bytes[i]);
    if (ok) printf("\n");
  }
  if (!ok) {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    printf("failed: %s\n", reason != NULL ? reason : "(no reason)");
    ERR_print_errors_fp(stderr);
  }
  fflush(stdout);
  free(bytes);
  EVP_RAND_CTX_free(context);
  EVP_RAND_free(rand);
  OSSL_LIB_CTX_free(library);
  return ok ? 0 : 1;
}
