// zuv-emulator under the attacks of hosts that never read or go idle: its peak resident memory,
// how soon a normal host is served once the attacker stops (closes) or its idle limit ends, and
// how soon SIGTERM ends it in the middle of an attack. Prints one markdown table row per attack.
// A pty host that holds the line without the exclusive lock cannot keep the next host out, which
// is served at once; "served after the idle limit" is then negative.
// Usage: zuv-hostile-hosts EMULATOR CLI SCRATCH_DIR
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"

namespace {

using clock_type = std::chrono::steady_clock;
std::string emulator, cli, scratch;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

long status_kib(int pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

struct daemon_run {
  int pid = -1;
  std::string pid_file, address, device;  // device: the tool's options
};

// Starts the daemon in the background: it serves when this returns.
daemon_run start(bool pty, const std::string& name) {
  daemon_run d;
  d.pid_file = scratch + "/" + name + ".pid";
  const std::string link = pty ? "--serial " + scratch + "/" + name + ".tty" : "--tcp 127.0.0.1:0";
  FILE* out = popen((emulator + " --background --pid-file " + d.pid_file + " --idle-timeout 10000 " + link +
                     " --set startup_ms=0").c_str(), "r");
  char line[256] = "";
  if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) std::exit(1);
  pclose(out);
  std::ifstream(d.pid_file) >> d.pid;
  if (pty) {
    d.address = scratch + "/" + name + ".tty";
    d.device = "-d " + d.address;
  } else {
    d.address = std::string(line + std::strlen("zuv-emulator: serving tcp "));
    d.address.pop_back();
    d.device = "-i tcpudp -d " + d.address;
  }
  return d;
}

int open_attacker(const daemon_run& d, bool pty) {
  if (pty) return open(d.address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const size_t colon = d.address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(d.address.substr(colon + 1))));
  inet_pton(AF_INET, d.address.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

enum class attack { flood, burst, idle };

// Sends the attack until the daemon takes no more; returns the most resident memory seen (KiB).
// `last_sent` is when the attacker last got a byte in (or connected).
long run_attack(int fd, attack kind, int pid, clock_type::time_point& last_sent) {
  last_sent = clock_type::now();
  std::vector<uint8_t> requests;
  const bool burst = kind == attack::burst;
  const uint8_t one_shot[6] = {1, 0, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < (burst ? 5000 : 1000) && kind != attack::idle; ++i) {
    uint8_t wire[64];
    const auto op = burst ? zuv::wire_op::start : zuv::wire_op::get_status;
    const size_t size = zuv::encode_frame(zuv::frame_type::request, static_cast<uint8_t>(op), static_cast<uint16_t>(i),
                                          one_shot, burst ? 6 : 0, wire, true);
    requests.insert(requests.end(), wire, wire + size);
  }
  const size_t total = burst ? requests.size() : 2000000 / 1000 * requests.size();  // 2 million requests
  long peak = 0;
  for (size_t written = 0; written < total;) {
    const size_t at = written % requests.size();
    const ssize_t n = write(fd, requests.data() + at, requests.size() - at);
    peak = std::max(peak, status_kib(pid, "VmRSS:"));
    if (n > 0) {
      written += static_cast<size_t>(n);
      last_sent = clock_type::now();
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0) break;  // the daemon takes no more
  }
  for (int i = 0; i < 100; ++i) {  // a second for the daemon to do what it took
    peak = std::max(peak, status_kib(pid, "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::max(peak, status_kib(pid, "VmHWM:"));
}

// Seconds until the tool's status query succeeds, trying again at once after each failure.
double until_served(const daemon_run& d) {
  const auto start = clock_type::now();
  const std::string command = cli + " " + d.device + " --timeout 200 -s >/dev/null 2>&1";
  while (std::system(command.c_str()) != 0 && seconds_since(start) < 60) {
  }
  return seconds_since(start);
}

double until_ended(const daemon_run& d) {
  const auto start = clock_type::now();
  kill(d.pid, SIGTERM);
  while (access(d.pid_file.c_str(), F_OK) == 0 && seconds_since(start) < 60) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s EMULATOR CLI SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  emulator = argv[1];
  cli = argv[2];
  scratch = argv[3];
  struct scenario {
    const char* name;
    bool pty;
    attack kind;
  };
  std::printf("| attack | peak memory (MiB) | served after the attacker closes (s) | served after the idle limit ends (s) | SIGTERM to exit (s) |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const scenario& s : {scenario{"TCP host, 2 million status requests, never reads", false, attack::flood},
                            scenario{"pty host, 2 million status requests, never reads", true, attack::flood},
                            scenario{"TCP host, burst of 5,000 one-shot reads (95 kB)", false, attack::burst},
                            scenario{"TCP host, idle", false, attack::idle}}) {
    // 1. The attacker closes: how soon is the next host served?
    clock_type::time_point last_sent;
    daemon_run d = start(s.pty, "closes");
    int fd = open_attacker(d, s.pty);
    long peak = run_attack(fd, s.kind, d.pid, last_sent);
    close(fd);
    const double after_close = until_served(d);
    until_ended(d);
    // 2. The attacker stays and goes quiet: served how long after the idle limit (10 s) ends?
    d = start(s.pty, "stays");
    fd = open_attacker(d, s.pty);
    peak = std::max(peak, run_attack(fd, s.kind, d.pid, last_sent));
    until_served(d);
    const double after_idle = seconds_since(last_sent) - 10.0;
    until_ended(d);
    close(fd);
    // 3. SIGTERM in the middle of the attack.
    d = start(s.pty, "term");
    fd = open_attacker(d, s.pty);
    peak = std::max(peak, run_attack(fd, s.kind, d.pid, last_sent));
    const double term = until_ended(d);
    close(fd);
    std::printf("| %s | %.1f | %.2f | %.2f | %.3f |\n", s.name, static_cast<double>(peak) / 1024, after_close,
                after_idle, term);
    std::fflush(stdout);
  }
  return 0;
}
