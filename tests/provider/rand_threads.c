/* Draws from OpenSSL's generators, seeded by the zuv provider as OPENSSL_CONF says: 8 threads
 * calling RAND_bytes at once, then a fork() whose child draws too (after the parent drew, so that
 * the parent's device link exists when the child starts). Prints one line per outcome:
 *   "threads: N of 8 succeeded", "child: succeeded" or "child: failed", and the first error of a
 * failure; exits 0 when every draw either succeeded or failed with an error queued. */
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { threads = 8, draws = 16 };

static int outcome[threads];

static void* draw(void* argument) {
  int* result = argument;
  unsigned char buffer[4096];
  *result = 1;
  for (int i = 0; i < draws; ++i) {
    if (RAND_bytes(buffer, sizeof buffer) != 1) {
      /* A failure must say why. */
      *result = ERR_peek_error() != 0 ? 0 : -1;
      return NULL;
    }
  }
  return NULL;
}

int main(void) {
  pthread_t ids[threads];
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, draw, &outcome[i]);
  int succeeded = 0, unexplained = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    succeeded += outcome[i] == 1;
    unexplained += outcome[i] == -1;
  }
  printf("threads: %d of %d succeeded\n", succeeded, threads);
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    int result = 0;
    draw(&result);
    printf("child: %s\n", result == 1 ? "succeeded" : "failed");
    if (result != 1) ERR_print_errors_fp(stdout);
    fflush(stdout);
    _exit(result == -1 ? 2 : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  /* The parent still draws after its child has gone. */
  int after = 0;
  draw(&after);
  printf("parent after fork: %s\n", after == 1 ? "succeeded" : "failed");
  return unexplained == 0 && after != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
