/*
 * Builds one syslog datagram by hand and sends it over a socket opened and closed within the call,
 * so no descriptor outlives the line.
 */
#include "provider/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace zuv::provider {

bool send_log_line(const char* socket_path, int priority, const std::string& text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly shorter, so that the terminating zero fits too: with Linux's 108 bytes of sun_path, a
  // path of 107 characters passes and one of 108 is refused.
  if (std::strlen(socket_path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socket_path);
  // "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as syslog(3) sends it.
  const time_t now = time(nullptr);
  tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %T", &local);
  char header[80];
  snprintf(header, sizeof header, "<%d>%s zuv-provider[%ld]: ", priority, stamp, static_cast<long>(getpid()));
  std::string line = header;
  line += text;
  // Non-blocking, so that a full log queue makes sendto fail instead of stalling the program.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool sent =
      sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) == static_cast<ssize_t>(line.size());
  close(fd);
  return sent;
}

void log_warning(const std::string& text) { send_log_line("/dev/log", LOG_USER | LOG_WARNING, text); }

}  // namespace zuv::provider
