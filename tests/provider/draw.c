/* Draws bytes straight from the zuv provider's generator ("ZUV"), in a library context that loads
 * the configuration file named on the command line (a setuid program does not read OPENSSL_CONF):
 *   zuv-draw CONFIG BYTES [TIMES]
 * Prints each draw's bytes in hex on a line of its own; on a failure prints "failed: " and the
 * first error's reason and exits 1. */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <stdio.h>
#include <stdlib.h>

static int fail(void) {
  const unsigned long error = ERR_peek_error();
  const char* reason = ERR_reason_error_string(error);
  printf("failed: %s\n", reason != NULL ? reason : "(no reason)");
  ERR_print_errors_fp(stderr);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CONFIG BYTES [TIMES]\n", argv[0]);
    return 2;
  }
  const size_t size = (size_t)strtoul(argv[2], NULL, 10);
  const int times = argc > 3 ? atoi(argv[3]) : 1;
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (library == NULL || !OSSL_LIB_CTX_load_config(library, argv[1])) return fail();
  EVP_RAND* rand = EVP_RAND_fetch(library, "ZUV", "provider=zuv");
  if (rand == NULL) return fail();
  EVP_RAND_CTX* context = EVP_RAND_CTX_new(rand, NULL);
  if (context == NULL || !EVP_RAND_instantiate(context, 0, 0, NULL, 0, NULL)) return fail();
  unsigned char* bytes = malloc(size > 0 ? size : 1);
  for (int t = 0; t < times; ++t) {
    if (!EVP_RAND_generate(context, bytes, size, 0, 0, NULL, 0)) return fail();
    for (size_t i = 0; i < size; ++i) printf("%02x", bytes[i]);
    printf("\n");
  }
  free(bytes);
  EVP_RAND_CTX_free(context);
  EVP_RAND_free(rand);
  OSSL_LIB_CTX_free(library);
  return 0;
}
