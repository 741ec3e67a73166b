/* A client of zuv-feed's share for the benchmarks:
 *   zuv-share-draw bulk SOCKET BYTES         reads BYTES with bulk reads of up to 1 GiB each
 *   zuv-share-draw latency SOCKET COUNT SIZE  COUNT blocking reads of SIZE bytes (at most 255) on one
 *                                            connection, and COUNT getrandom() calls of SIZE bytes:
 *                                            the median and 99th percentile of each, in microseconds */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int connect_to(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror(path);
    exit(1);
  }
  return fd;
}

static void receive(int fd, unsigned char* out, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n = recv(fd, out + got, size - got, 0);
    if (n <= 0) {
      fprintf(stderr, "the share ended the connection\n");
      exit(1);
    }
    got += (size_t)n;
  }
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void report(const char* what, double* samples, size_t count) {
  qsort(samples, count, sizeof *samples, by_value);
  printf("%s p50 %.1f us, p99 %.1f us\n", what, samples[count / 2], samples[count * 99 / 100]);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "bulk") == 0) {
    int fd = connect_to(argv[2]);
    unsigned long long left = strtoull(argv[3], NULL, 10);
    size_t buffer_size = 1 << 20;
    unsigned char* buffer = malloc(buffer_size);
    while (left > 0) {
      uint32_t size = left > (1u << 30) ? (1u << 30) : (uint32_t)left;
      unsigned char request[5] = {0x20, (unsigned char)(size >> 24), (unsigned char)(size >> 16),
                                  (unsigned char)(size >> 8), (unsigned char)size};
      if (send(fd, request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request) return 1;
      for (uint32_t done = 0; done < size;) {
        size_t part = size - done < buffer_size ? size - done : buffer_size;
        receive(fd, buffer, part);
        done += (uint32_t)part;
      }
      left -= size;
    }
    free(buffer);
    close(fd);
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "latency") == 0) {
    int fd = connect_to(argv[2]);
    size_t count = strtoul(argv[3], NULL, 10), size = strtoul(argv[4], NULL, 10);
    if (count == 0 || size == 0 || size > 255) return 2;
    double* samples = calloc(count, sizeof *samples);
    unsigned char bytes[255];
    for (size_t i = 0; i < count; ++i) {
      unsigned char request[2] = {0x02, (unsigned char)size};
      double start = now_us();
      if (send(fd, request, 2, MSG_NOSIGNAL) != 2) return 1;
      receive(fd, bytes, size);
      samples[i] = now_us() - start;
    }
    report("share", samples, count);
    for (size_t i = 0; i < count; ++i) {
      double start = now_us();
      if (getrandom(bytes, size, 0) != (ssize_t)size) return 1;
      samples[i] = now_us() - start;
    }
    report("getrandom", samples, count);
    free(samples);
    close(fd);
    return 0;
  }
  fprintf(stderr, "usage: %s bulk SOCKET BYTES | latency SOCKET COUNT SIZE\n", argv[0]);
  return 2;
}
