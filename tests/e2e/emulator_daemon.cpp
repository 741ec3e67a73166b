#include "tests/e2e/emulator_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/e2e_support.h"

emulator_daemon::emulator_daemon(transport kind, const std::string& scratch, std::string settings,
                                 const std::vector<std::string>& options, int port) {
  const bool udp = kind == transport::udp || kind == transport::lossy_udp;
  pid_file_ = scratch + "/zuv-emulator.pid";
  std::vector<std::string> arguments = {"--background", "--pid-file", pid_file_};
  if (kind == transport::serial) {
    arguments.insert(arguments.end(), {"--serial", scratch + "/tty"});
  } else {
    arguments.insert(arguments.end(), {udp ? "--udp" : "--tcp", "127.0.0.1:" + std::to_string(port)});
  }
  if (kind == transport::lossy_udp) settings += settings.empty() ? "link_loss=5" : ",link_loss=5";
  if (!settings.empty()) arguments.insert(arguments.end(), {"--set", settings});
  arguments.insert(arguments.end(), options.begin(), options.end());
  // It returns once it serves: the line is printed, the pid file written, the port bound.
  const process_result started = run_process(ZUV_EMULATOR_PATH, arguments, 30000);
  EXPECT_EQ(started.status, 0) << started.errors;
  const std::vector<std::string> lines = lines_of(started.output);
  const std::string line = lines.empty() ? "" : lines.front();
  const std::string prefix = kind == transport::serial ? "zuv-emulator: serving serial "
                             : udp                     ? "zuv-emulator: serving udp "
                                                       : "zuv-emulator: serving tcp ";
  EXPECT_TRUE(line.starts_with(prefix)) << started.output << started.errors;
  if (started.status != 0 || !line.starts_with(prefix)) return;
  std::ifstream pid_text(pid_file_);
  pid_text >> pid_;
  if (kind == transport::serial) {
    address_ = scratch + "/tty";
    device_ = {"-d", address_};
  } else {
    address_ = line.substr(prefix.size());
    device_ = {"-i", "tcpudp", "-d", (udp ? "udp:" : "") + address_};
  }
  // Lost datagrams are sent again after the timeout: a short one keeps the runs short.
  if (kind == transport::lossy_udp) device_.insert(device_.end(), {"--timeout", "100"});
}

emulator_daemon::~emulator_daemon() {
  // A killed daemon may still be ending (its connections closed, its process not yet gone).
  if (pid_ > 0 && !stop_sent_ && !killed_ && process_running(pid_)) {
    EXPECT_TRUE(stop()) << "zuv-emulator did not end";
  }
}

process_result emulator_daemon::run(const std::vector<std::string>& arguments) const {
  std::vector<std::string> all = device_;
  all.insert(all.end(), arguments.begin(), arguments.end());
  return zuv_cli(all);
}

void emulator_daemon::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

void emulator_daemon::kill() {
  signal(SIGKILL);
  killed_ = true;
}

bool emulator_daemon::stop(int limit_ms) {
  // Sent once: a second SIGCONT would cancel the stop that a sanitizer's leak check, run as the
  // daemon exits, uses to inspect it, and leave the daemon spinning.
  if (!stop_sent_) {
    signal(SIGCONT);
    signal(SIGTERM);
    stop_sent_ = true;
  }
  // It is not this process's child to wait for: watch it end (a zombie has ended).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (process_running(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      signal(SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !std::filesystem::exists(pid_file_);  // a daemon that ends cleanly removes it
}

long peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
