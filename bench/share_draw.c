/* A client of zuv-feed's share for the benchmarks:
 *   zuv-share-draw bulk SOCKET BYTES         reads BYTES with bulk reads of up to 1 GiB each
 *   zuv-share-draw latency SOCKET COUNT SIZE  COUNT blocking reads of SIZE bytes (at most 255) on one
 *                                            connection, and COUNT getrandom() calls of SIZE bytes:
 *                                            the median and 99th percentile of each, in microseconds
 * SOCKET is a path, or tls://ADDRESS:PORT (a numeric IPv4 address) with ZUV_TLS_DIR naming a folder
 * that holds ca.pem, client.pem and client.key. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Also the switch between transports: while it is NULL, request() and receive() use the plain
   socket. connect_tls() sets it before the handshake, and it stays set until the process ends. */
static SSL* tls;  /* the connection's TLS, over TLS */

/* Connects over TCP and completes the handshake, leaving the session in `tls` and returning the
   descriptor under it. Bad arguments exit with 2, a failed connection or handshake with 1, so the
   caller has no error to check. */
static int connect_tls(const char* where) {
  char host[64] = "";
  unsigned port = 0;
  const char* folder = getenv("ZUV_TLS_DIR");
  /* Both conversions must succeed. The set takes digits and dots only, so a host name is refused,
     and the width of 63 leaves room for the terminating NUL in `host`. */
  if (sscanf(where, "tls://%63[0-9.]:%u", host, &port) != 2 || folder == NULL) {
    fprintf(stderr, "%s: give tls://ADDRESS:PORT and ZUV_TLS_DIR\n", where);
    exit(2);
  }
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, host, &address.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror(where);
    exit(1);
  }
  char ca[4096], certificate[4096], key[4096];
  snprintf(ca, sizeof ca, "%s/ca.pem", folder);
  snprintf(certificate, sizeof certificate, "%s/client.pem", folder);
  snprintf(key, sizeof key, "%s/client.key", folder);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  /* Lets OpenSSL take more from the socket than the current record needs, which saves system calls
     in bulk reads. */
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1 || SSL_CTX_use_certificate_chain_file(ctx, certificate) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "cannot use the files in %s\n", folder);
    exit(1);
  }
  tls = SSL_new(ctx);
  SSL_set_fd(tls, fd);
  /* SSL_VERIFY_PEER checks the certificate's chain; this adds that the certificate must be for the
     address dialled. It has to be set before the handshake, which is when the check is made. */
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host);
  if (SSL_connect(tls) != 1) {
    fprintf(stderr, "%s: the TLS handshake failed\n", where);
    exit(1);
  }
  return fd;
}

static int connect_to(const char* path) {
  if (strncmp(path, "tls://", 6) == 0) return connect_tls(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror(path);
    exit(1);
  }
  return fd;
}

/* Sends a whole request: true when it went. */
static int request(int fd, const unsigned char* bytes, size_t size) {
  if (tls != NULL) {
    size_t written = 0;
    return SSL_write_ex(tls, bytes, size, &written) == 1 && written == size;
  }
  /* MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
     that would end the process. Requests are 2 or 5 bytes, so a short send is simply treated as a
     failure. */
  return send(fd, bytes, size, MSG_NOSIGNAL) == (ssize_t)size;
}

/* Returns only once all `size` bytes are in `out`. A stream may deliver a reply in pieces, so it
   loops; an end of stream or an error before that exits the process. */
static void receive(int fd, unsigned char* out, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n;
    if (tls != NULL) {
      size_t taken = 0;
      n = SSL_read_ex(tls, out + got, size - got, &taken) == 1 ? (ssize_t)taken : -1;
    } else {
      n = recv(fd, out + got, size - got, 0);
    }
    if (n <= 0) {
      fprintf(stderr, "the share ended the connection\n");
      exit(1);
    }
    got += (size_t)n;
  }
}

/* Monotonic, so a change of the wall clock cannot distort a measurement. Only differences between
   two calls mean anything. */
static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Compares instead of subtracting: a difference such as 0.4 would become 0 when converted to int,
   and qsort would take the two times for equal. */
static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Sorts `samples` in place, so their order in time is lost. `count` must be above 0. For 1000
   samples it prints those at index 500 and 990; with an even count p50 is the upper of the two
   middle values. */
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
      /* The request carries a 32-bit size, so larger totals are split: 2.5 GiB becomes requests of
         1, 1 and 0.5 GiB. */
      uint32_t size = left > (1u << 30) ? (1u << 30) : (uint32_t)left;
      /* The opcode, then the size with its high byte first: 1 GiB is sent as 20 40 00 00 00 in
         hex. */
      unsigned char bulk[5] = {0x20, (unsigned char)(size >> 24), (unsigned char)(size >> 16),
                                  (unsigned char)(size >> 8), (unsigned char)size};
      if (!request(fd, bulk, sizeof bulk)) return 1;
      /* The whole reply is drained before the next request is sent. The buffer is reused for each
         part of up to 1 MiB, so memory use does not grow with BYTES. */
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
    /* The size travels in one byte and `bytes` holds 255, hence the upper limit. A count of 0
       would leave report() nothing to index. */
    if (count == 0 || size == 0 || size > 255) return 2;
    double* samples = calloc(count, sizeof *samples);
    unsigned char bytes[255];
    for (size_t i = 0; i < count; ++i) {
      unsigned char blocking[2] = {0x02, (unsigned char)size};
      /* The time covers the full round trip, from sending the request to the last byte of the
         reply. The connection was made earlier and is not counted. */
      double start = now_us();
      if (!request(fd, blocking, 2)) return 1;
      receive(fd, bytes, size);
      samples[i] = now_us() - start;
    }
    report("share", samples, count);
    for (size_t i = 0; i < count; ++i) {
      double start = now_us();
      /* On Linux, requests of up to 256 bytes are not cut short once the kernel's pool is ready,
         so a shorter result is treated as an error. */
      if (getrandom(bytes, size, 0) != (ssize_t)size) return 1;
      /* The array can be reused because the share's figures are already printed and this loop
         overwrites all `count` entries. */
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
