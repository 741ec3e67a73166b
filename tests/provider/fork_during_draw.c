/* A thread draws bytes straight from the zuv provider's generator, in a library context that loads
 * the configuration named on the command line, while the main thread forks once SIGUSR1 arrives:
 *   zuv-fork-during-draw CONFIG BYTES
 * Prints "drawing" when the thread starts, "fork took N ms" once the fork has returned in the
 * parent (the child ends at once), then "draw took N ms: ok" or "draw took N ms: failed: REASON".
 * Without a SIGUSR1 within 60 s it prints "no signal" and exits 1. */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static EVP_RAND_CTX* context;
static size_t size;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void* draw(void* unused) {
  (void)unused;
  unsigned char* bytes = malloc(size > 0 ? size : 1);
  const double start = now_ms();
  const int ok = EVP_RAND_generate(context, bytes, size, 0, 0, NULL, 0);
  const double took = now_ms() - start;
  if (ok) {
    printf("draw took %.0f ms: ok\n", took);
  } else {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    printf("draw took %.0f ms: failed: %s\n", took, reason != NULL ? reason : "(no reason)");
  }
  fflush(stdout);
  free(bytes);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CONFIG BYTES\n", argv[0]);
    return 2;
  }
  size = (size_t)strtoul(argv[2], NULL, 10);
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  EVP_RAND* rand = library != NULL && OSSL_LIB_CTX_load_config(library, argv[1])
                       ? EVP_RAND_fetch(library, "ZUV", "provider=zuv")
                       : NULL;
  context = rand != NULL ? EVP_RAND_CTX_new(rand, NULL) : NULL;
  if (context == NULL || !EVP_RAND_instantiate(context, 0, 0, NULL, 0, NULL)) {
    ERR_print_errors_fp(stderr);
    EVP_RAND_CTX_free(context);
    EVP_RAND_free(rand);
    OSSL_LIB_CTX_free(library);
    return 1;
  }
  /* The signal is taken by sigwait() alone: blocked before the thread starts, so in it too. */
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, NULL);
  pthread_t drawer;
  pthread_create(&drawer, NULL, draw, NULL);
  printf("drawing\n");
  fflush(stdout);
  const struct timespec limit = {60, 0};
  if (sigtimedwait(&wanted, NULL, &limit) != SIGUSR1) {
    printf("no signal\n");
    fflush(stdout);
    _exit(1);  /* the drawing thread may still hold the context */
  }
  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  printf("fork took %.0f ms\n", now_ms() - start);
  fflush(stdout);
  if (child > 0) waitpid(child, NULL, 0);
  pthread_join(drawer, NULL);
  EVP_RAND_CTX_free(context);
  EVP_RAND_free(rand);
  OSSL_LIB_CTX_free(library);
  return 0;
}
