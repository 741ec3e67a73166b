/*
 * Turns zuv-feed's command line into a feed_settings. One table drives both the usage listing and
 * the scan, and the switch on each matched row's code checks that option's value alone and stores
 * it. Rules between options wait until all words are read, so they hold in whatever order the
 * options come. The first problem found ends the parse with its text in error.
 */
#include "feed/feed_settings.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "health/health_rules.h"
#include "net/socket_address.h"
#include "options/option_words.h"

namespace zuv::feed {

namespace {

// The longest wait between two feeds: poll() counts its timeout in milliseconds in an int.
constexpr uint32_t longest_interval_s = 2147483;

// Each row holds the code the switch uses, the short name, the long name, the argument's
// placeholder and the help text. The code is needed even where the short name is null, as for
// --timeout, and must be unique. A null placeholder marks a flag. The defaults quoted in the texts
// repeat the initializers in feed_settings, so change both together.
const option_desc feed_options[] = {
    {'i', "i", "interface", "INTERFACE", "Communication interface, [serial|tcpudp], default serial"},
    {'d', "d", "device", "DEVICE", "QRNG device (e.g /dev/ttyACM0, tcp:HOST:PORT, emu)"},
    {'m', nullptr, "timeout", "MS", "Communication timeout milliseconds, default 500"},
    {'y', nullptr, "max-read-size", "BYTES", "How many bytes read for each read call, default 1760"},
    {'o', "o", "output", "PATH", "Write good bytes to PATH (file, FIFO, device) or - (standard output)"},
    {'n', "n", "bytes", "N", "With --output: stop after N bytes"},
    {'k', "k", "kernel", nullptr, "Add good bytes to the kernel's entropy pool (Linux, root)"},
    {'S', nullptr, "serve", "PATH|tls:[HOST:]PORT",
     "Serve good bytes on the UNIX socket PATH, or over TLS (loopback); repeatable"},
    {'U', nullptr, "serve-owner", "USER", "With --serve: the socket's owner, default this user"},
    {'G', nullptr, "serve-group", "GROUP", "With --serve: the socket's group, default root"},
    {'P', nullptr, "serve-mode", "MODE", "With --serve: the socket's mode in octal, default 0660"},
    {'C', nullptr, "tls-cert", "FILE", "With --serve tls: the server's certificate (PEM, chain after it)"},
    {'K', nullptr, "tls-key", "FILE", "With --serve tls: the certificate's private key (PEM)"},
    {'a', nullptr, "tls-ca", "FILE|DIR", "With --serve tls: the CA that client certificates chain to"},
    {'L', nullptr, "tls-crl", "FILE", "With --serve tls: revoked certificates (PEM CRL)"},
    {'r', nullptr, "reserve", "BYTES", "Bytes kept ready for the readers, default 4194304"},
    {'A', nullptr, "reserve-age", "SECONDS", "Drop bytes that waited longer in the reserve, default 60"},
    {'c', nullptr, "credit", "BITS", "Credit at most BITS (0 to 8) of entropy per byte"},
    {'I', nullptr, "interval", "SECONDS", "With --kernel: feed at least every SECONDS, default 60"},
    {'M', nullptr, "metrics", "[HOST:]PORT", "Serve Prometheus metrics at /metrics (loopback)"},
    {'R', nullptr, "allow-remote", nullptr, "Serve the metrics or TLS on an address other than loopback"},
    {'E', nullptr, "allow-emulated", nullptr, "With --kernel: credit the emulated device emu (tests only)"},
    {'v', "v", "verbose", nullptr, "Log every window of bytes"},
    {'V', nullptr, "version", nullptr, "Print the version and exit"},
    {'h', "h", "help", nullptr, "Shows the command help"},
};

}  // namespace

void print_feed_usage(FILE* out) {
  std::fprintf(out,
               "Usage: zuv-feed -d DEVICE [--output PATH|- [--bytes N]] [--kernel] [--serve PATH] [OPTION]...\n"
               "Supplies the good bytes of a QRNG device, endlessly and only while it is healthy.\n\n");
  option_print_usage(feed_options, std::size(feed_options), out);
}

command parse_feed_arguments(int argc, char** argv, feed_settings& settings, std::string& error) {
  // Starts from the defaults, so nothing from an earlier parse survives. The error must start
  // empty as well, because the test after the loop takes any text in it for a failed scan.
  settings = feed_settings{};
  error.clear();
  option_words scan(std::data(feed_options), std::size(feed_options), argc, argv);
  // These remember that an option was given, which its value cannot always tell: --output with an
  // empty path must be told apart from no --output at all.
  bool output = false, kernel = false, serve_option = false, reserve_option = false, tls_option = false;
  const option_desc* row = nullptr;
  const char* argument = nullptr;
  while (scan.next(row, argument, error)) {
    const int code = row->code;
    // Flags come without an argument; they get an empty string here, so that no string is built
    // from null.
    const std::string value = argument != nullptr ? argument : "";
    switch (code) {
      case 'i':
        if (value == "serial" || value == "tcpudp") {
          settings.interface = value == "serial" ? 0 : 1;
          break;
        }
        error = "invalid interface name " + value + ", use: serial | tcpudp";
        return command::usage_error;
      case 'd':
        settings.device = value;
        break;
      case 'm':
        // The number is parsed straight into the setting, so the range test must come second: it
        // reads what whole_number has just stored.
        if (!whole_number(argument, settings.timeout_ms) || settings.timeout_ms <= 0) {
          error = "--timeout takes a number of milliseconds above 0: " + value;
          return command::usage_error;
        }
        break;
      case 'y':
        if (!whole_number(argument, settings.max_read_size) || settings.max_read_size <= 0) {
          error = "--max-read-size takes a number of bytes above 0: " + value;
          return command::usage_error;
        }
        break;
      case 'o':
        output = true;
        // A plain assignment, as for the other options with a value: when one is repeated, the
        // last wins. Only --serve collects its values.
        settings.output = value;
        break;
      case 'n': {
        // Parsed into a local because the setting is optional. Zero is accepted and differs from
        // an absent --bytes.
        uint64_t bytes = 0;
        if (!whole_number(argument, bytes)) {
          error = "--bytes takes a number of bytes: " + value;
          return command::usage_error;
        }
        settings.bytes = bytes;
        break;
      }
      case 'k':
        kernel = true;
        break;
      case 'S':
        if (value.empty()) {
          error = "--serve takes the path of a socket, or tls:[HOST:]PORT";
          return command::usage_error;
        }
        // The prefix alone decides the kind of listener, so a socket whose file name begins with
        // tls: has to be written as ./tls:name.
        if (value.starts_with("tls:")) {
          std::string host = "127.0.0.1";
          uint16_t port = 0;
          // Only checks the form: host and port are thrown away, and the text after the prefix is
          // stored for the share to use.
          if (!split_host_port(value.substr(4), host, port)) {
            error = "--serve tls: takes [HOST:]PORT, PORT from 0 to 65535: " + value;
            return command::usage_error;
          }
          settings.serve_tls.push_back(value.substr(4));
        } else {
          settings.serve.push_back(value);
        }
        break;
      case 'C':
        tls_option = true;
        settings.tls_cert = value;
        break;
      case 'K':
        tls_option = true;
        settings.tls_key = value;
        break;
      case 'a':
        tls_option = true;
        settings.tls_ca = value;
        break;
      case 'L':
        tls_option = true;
        settings.tls_crl = value;
        break;
      case 'U':
        serve_option = true;
        settings.serve_owner = value;
        break;
      case 'G':
        serve_option = true;
        settings.serve_group = value;
        break;
      case 'P': {
        serve_option = true;
        char* end = nullptr;
        const unsigned long mode = std::strtoul(argument, &end, 8);
        // strtoul alone would let a leading space or sign through, so each character must also be
        // an octal digit. 0660 passes as 432; 1000 is 512, above the limit of 511; an overflowing
        // number comes back as the largest unsigned long and fails the same test.
        if (value.empty() || *end != '\0' || value.find_first_not_of("01234567") != std::string::npos ||
            mode > 0777) {
          error = "--serve-mode takes an octal mode from 0 to 0777: " + value;
          return command::usage_error;
        }
        settings.serve_mode = static_cast<uint32_t>(mode);
        break;
      }
      case 'r':
        reserve_option = true;
        // Both bounds are allowed values: 65536 and 268435456 bytes.
        if (!whole_number(argument, settings.reserve_bytes) || settings.reserve_bytes < smallest_reserve ||
            settings.reserve_bytes > largest_reserve) {
          error = "--reserve takes a number of bytes from " + std::to_string(smallest_reserve) + " to " +
                  std::to_string(largest_reserve) + ": " + value;
          return command::usage_error;
        }
        break;
      case 'A':
        reserve_option = true;
        if (!whole_number(argument, settings.reserve_age_s) || settings.reserve_age_s == 0 ||
            settings.reserve_age_s > longest_reserve_age_s) {
          error = "--reserve-age takes a number of seconds from 1 to " + std::to_string(longest_reserve_age_s) +
                  ": " + value;
          return command::usage_error;
        }
        break;
      case 'c': {
        char* end = nullptr;
        const double bits = std::strtod(argument, &end);
        // An empty word needs its own test, since strtod then stops at the terminator as if all
        // had been read. The finite test catches nan, which strtod accepts and which would pass
        // both comparisons, as each is false for it.
        if (value.empty() || *end != '\0' || !std::isfinite(bits) || bits < 0 || bits > 8) {
          error = "--credit takes bits per byte from 0 to 8: " + value;
          return command::usage_error;
        }
        settings.credit = bits;
        break;
      }
      case 'I':
        // The upper limit in milliseconds is 2147483000, just below the largest 32-bit int,
        // 2147483647.
        if (!whole_number(argument, settings.interval_s) || settings.interval_s == 0 ||
            settings.interval_s > longest_interval_s) {
          error = "--interval takes a number of seconds from 1 to " + std::to_string(longest_interval_s) + ": " + value;
          return command::usage_error;
        }
        break;
      case 'M': {
        // Checked here, before any file is touched; whether HOST resolves is seen when it listens.
        std::string host = "127.0.0.1";
        uint16_t port = 0;
        if (!split_host_port(value, host, port)) {
          error = "--metrics takes [HOST:]PORT, PORT from 0 to 65535: " + value;
          return command::usage_error;
        }
        settings.metrics = value;
        break;
      }
      case 'E':
        settings.allow_emulated = true;
        break;
      case 'R':
        settings.allow_remote = true;
        break;
      case 'v':
        settings.verbose = true;
        break;
      case 'V':
        // Returns at once, as help does, so later words are not looked at and the missing device
        // or sink is no error.
        return command::version;
      case 'h':
        return command::help;
      // Each row of the table has its case above. A new row without one would end up here and be
      // accepted with no effect.
      default:
        break;
    }
  }
  // The scan's loop ends both after the last word and on a word it cannot accept; only the error
  // text tells the two apart.
  if (!error.empty()) return command::usage_error;
  const std::vector<std::string> operands = scan.operands();
  if (!operands.empty()) {
    error = "unexpected word: " + operands[0];
    return command::usage_error;
  }
  if (settings.device.empty()) {
    error = "no device: give one with -d";
    return command::usage_error;
  }
  // Must be set before the checks below, because shared() reads both fields.
  settings.to_output = output;
  settings.to_kernel = kernel;
  if (!output && !kernel && !settings.serving()) {
    error = "give a place for the bytes: --output PATH|-, --kernel or --serve PATH|tls:[HOST:]PORT";
    return command::usage_error;
  }
  // Looks at the options given, not their values, so even an empty --tls-crl without a TLS
  // listener is refused.
  if (tls_option && settings.serve_tls.empty()) {
    error = "--tls-cert, --tls-key, --tls-ca and --tls-crl set up --serve tls:[HOST:]PORT";
    return command::usage_error;
  }
  // The CRL is left out of this test and so stays optional.
  if (!settings.serve_tls.empty() && (settings.tls_cert.empty() || settings.tls_key.empty() || settings.tls_ca.empty())) {
    error = "--serve tls: takes --tls-cert, --tls-key and --tls-ca";
    return command::usage_error;
  }
  // Tests the socket paths alone: a run that serves only over TLS has no socket file to give an
  // owner, group or mode.
  if (serve_option && settings.serve.empty()) {
    error = "--serve-owner, --serve-group and --serve-mode set up the socket of --serve";
    return command::usage_error;
  }
  // A reserve exists only when shared() holds. With --output alone, a size or age would have no
  // effect, so it is refused.
  if (reserve_option && !settings.shared()) {
    error = "--reserve and --reserve-age hold bytes for --serve or for several sinks";
    return command::usage_error;
  }
  if (output && settings.output.empty()) {
    error = "--output takes a path, or - for standard output";
    return command::usage_error;
  }
  // Tests whether a count was given, not its value, so --bytes 0 is refused here too.
  if (settings.bytes && !output) {
    error = "--bytes counts what --output writes";
    return command::usage_error;
  }
  // The output is known to be set by now, so this refuses --bytes once --kernel or --serve joins
  // it.
  if (settings.bytes && settings.shared()) {
    error = "--bytes ends a run that only writes --output; with other sinks it runs on";
    return command::usage_error;
  }
  // Only the kernel sink is guarded, because it credits entropy; an emulated device may feed
  // --output or --serve without the extra option.
  if (kernel && health::names_emulated_device(settings.device) && !settings.allow_emulated) {
    error = "the emulated device " + settings.device +
            " is a seeded generator for tests, not a noise source: --kernel credits it only with "
            "--allow-emulated";
    return command::usage_error;
  }
  return command::run;
}

}  // namespace zuv::feed
