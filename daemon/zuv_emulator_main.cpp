// zuv-emulator: serves one emulated QRNG over a pseudo-terminal, TCP or UDP.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/daemon.h"
#include "emulated/emulated_device.h"
#include "net/socket_address.h"

namespace {

// Pseudo-terminals and detaching from the terminal are Linux's alone.
#if defined(_WIN32)
constexpr const char* linux_only = " (Linux only)";
#else
constexpr const char* linux_only = "";
#endif

// The listing goes to standard output when asked for, to standard error after a usage error.
void print_usage(FILE* to) {
  // The three %s take the arguments in order: the platform note for --serial, the same note for
  // --background, then the settings help.
  std::fprintf(
      to,
      "Usage: zuv-emulator (--serial PATH | --tcp [HOST:]PORT | --udp [HOST:]PORT) [--set KEY=VALUE,...]\n"
      "                    [--idle-timeout MS] [--allow-remote] [--background] [--pid-file PATH]\n"
      "       zuv-emulator --version\n"
      "  --serial PATH      serve over a new pseudo-terminal; PATH becomes a symlink to it%s\n"
      "  --tcp [HOST:]PORT  serve over TCP (HOST defaults to 127.0.0.1; PORT 0 picks a free port)\n"
      "  --udp [HOST:]PORT  serve over UDP (HOST defaults to 127.0.0.1; PORT 0 picks a free port)\n"
      "  --idle-timeout MS  a host that neither sends nor reads for MS ms loses the device\n"
      "                     (default 10000; 0: no limit)\n"
      "  --allow-remote     serve TCP or UDP on an address other than loopback: whoever reaches it\n"
      "                     drives the device, firmware updates included\n"
      "  --background       once serving, print the serving line and detach%s\n"
      "  --pid-file PATH    write the serving process's id to PATH, removed when it ends\n"
      "  --version          print the version and exit\n"
      "  --set SETTINGS     settings of the emulated device:\n%s",
      linux_only, linux_only, zuv::emulator_settings_help().c_str());
}

// A whole decimal number that fits `value`.
template <typename T>
bool parse_number(const std::string& text, T& value) {
  // from_chars skips no spaces and takes no plus sign, nor a minus for an unsigned type. It
  // reports a number too large for the type, as 5000000000 is for 32 bits, and stops at the first
  // other character, so "10ms" is caught by comparing `end` with the end of the text.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Reads the options, builds the device and its server, then hands over to one serving function,
// whose result becomes the exit code. Usage, settings and address errors end with 2, before
// anything is served.
int main(int argc, char** argv) {
  std::string serial, tcp, udp, settings_text;
  zuv::daemon_options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      print_usage(stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("zuv-emulator %s\n", ZUV_VERSION_TEXT);
      return 0;
    }
    // Options without a value are dealt with before the check below, which demands another
    // argument.
    if (option == "--allow-remote" || option == "--background") {
      (option == "--background" ? options.background : options.allow_remote) = true;
      continue;
    }
    if (i + 1 >= argc) {
      print_usage(stderr);
      return 2;
    }
    // The next argument is taken as the value whatever it looks like, even if it starts with
    // dashes. A repeated option replaces the earlier value; two --set lists are not merged.
    const std::string value = argv[++i];
    uint32_t idle_ms = 0;
    if (option == "--serial") {
      serial = value;
    } else if (option == "--tcp") {
      tcp = value;
    } else if (option == "--udp") {
      udp = value;
    } else if (option == "--set") {
      settings_text = value;
    } else if (option == "--pid-file" && !value.empty()) {
      // An empty path fails the condition above and ends in the usage error, as does an
      // --idle-timeout that is not a whole number.
      options.pid_file = value;
    } else if (option == "--idle-timeout" && parse_number(value, idle_ms)) {
      options.idle_limit = std::chrono::milliseconds(idle_ms);
    } else {
      print_usage(stderr);
      return 2;
    }
  }
  // Adds up three truth values, so that exactly one link must be named. A link option given an
  // empty value counts as absent.
  if (!serial.empty() + !tcp.empty() + !udp.empty() != 1) {
    print_usage(stderr);
    return 2;
  }
  zuv::emulator_settings settings;
  std::string error;
  if (!zuv::parse_emulator_settings(settings_text, settings, error)) {
    std::fprintf(stderr, "zuv-emulator: %s\n", error.c_str());
    return 2;
  }
  // The device waits this long at most for its own generator; the host's timeout is its own.
  zuv::emulated_device device(settings, std::chrono::milliseconds(10000));
  // The server keeps references to `device` and `settings`; as locals of main declared earlier,
  // they outlive it. The link kind must match the serving function chosen below, because it
  // decides which output calls deliver the answers.
  zuv::device_server server(device, settings, udp.empty() ? zuv::link_kind::stream : zuv::link_kind::datagram);
  // Returns before the address is parsed, since a serial PATH has no host or port.
  if (!serial.empty()) return zuv::serve_serial(server, serial, options);

  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // With serial out of the way, exactly one of the two is set.
  const std::string& address = udp.empty() ? tcp : udp;
  if (!zuv::split_host_port(address, host, port)) {
    std::fprintf(stderr, "zuv-emulator: bad address %s\n", address.c_str());
    return 2;
  }
  if (!udp.empty()) return zuv::serve_udp(server, host, port, options);
  return zuv::serve_tcp(server, host, port, options);
}
