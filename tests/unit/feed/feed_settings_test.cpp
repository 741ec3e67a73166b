/*
 * Checks how the feed's command line is turned into settings and a command to carry out. Each case
 * goes through one helper that builds an argument list as main would receive it. Good lines are
 * checked field by field, including the defaults that return when the same settings object is
 * parsed into again. Bad lines must yield a usage error whose message contains a given piece of
 * text.
 */
#include "feed/feed_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zuv::feed::command;
using zuv::feed::feed_settings;

// Takes the words by value because argv needs writable characters.
command parse(std::vector<std::string> words, feed_settings& settings, std::string& error) {
  // The program's name goes in before any pointer is taken, as inserting moves the strings and
  // would leave earlier pointers dangling. The words are gone once this returns, so the settings
  // checked later must hold their own copies of the text.
  words.insert(words.begin(), "zuv-feed");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return zuv::feed::parse_feed_arguments(static_cast<int>(argv.size()), argv.data(), settings, error);
}

TEST(feed_settings, a_full_command_line_fills_every_setting) {
  feed_settings s;
  std::string error;
  ASSERT_EQ(
      parse({"-i", "tcpudp", "-d", "127.0.0.1:5000", "--timeout", "900", "--max-read-size=4096", "--kernel",
             "--credit", "6.5", "--interval=5", "--metrics", "9720", "--allow-remote", "-v"},
            s, error),
      command::run)
      << error;
  EXPECT_EQ(s.interface, 1);
  EXPECT_EQ(s.device, "127.0.0.1:5000");
  EXPECT_EQ(s.timeout_ms, 900);
  EXPECT_EQ(s.max_read_size, 4096);
  EXPECT_TRUE(s.to_kernel);
  EXPECT_FALSE(s.to_output);
  // Kernel output alone does not count as shared. Further down, a single --serve does, and so do
  // --output and --kernel together.
  EXPECT_FALSE(s.shared());
  EXPECT_EQ(s.credit, 6.5);
  EXPECT_EQ(s.interval_s, 5u);
  EXPECT_EQ(s.metrics, "9720");
  EXPECT_TRUE(s.allow_remote);
  EXPECT_TRUE(s.verbose);

  ASSERT_EQ(parse({"-o", "-", "-n", "18446744073709551615", "-d", "emu"}, s, error), command::run) << error;
  EXPECT_TRUE(s.to_output);
  // The object still held the first command line's values; the kernel sink, the credit, the
  // interface and the timeout all have to be back at their defaults.
  EXPECT_FALSE(s.to_kernel);
  EXPECT_EQ(s.output, "-");
  EXPECT_EQ(s.bytes, 18446744073709551615ull);
  EXPECT_EQ(s.interface, 0);
  EXPECT_EQ(s.timeout_ms, 500);
  EXPECT_FALSE(s.credit.has_value());

  // The longest interval poll() can wait, and metrics on an IPv6 address.
  ASSERT_EQ(parse({"-d", "emu", "-k", "--allow-emulated", "--interval", "2147483", "--metrics", "[::1]:0"}, s,
                  error),
            command::run)
      << error;
  EXPECT_TRUE(s.allow_emulated);
  // poll() takes its wait as an int of milliseconds: 2147483 s is 2147483000 ms, just under the
  // limit of 2147483647, and one second more would pass it.
  EXPECT_EQ(s.interval_s, 2147483u);
  EXPECT_EQ(s.metrics, "[::1]:0");

  // Every sink at once, with the share's socket and the reserve set up.
  ASSERT_EQ(parse({"-d", "emu", "-o", "out", "-k", "--allow-emulated", "--serve", "/run/zuv/s", "--serve-owner",
                   "qemu", "--serve-group=kvm", "--serve-mode", "0666", "--reserve", "65536", "--reserve-age",
                   "3600"},
                  s, error),
            command::run)
      << error;
  EXPECT_TRUE(s.to_output && s.to_kernel && s.shared());
  EXPECT_EQ(s.serve, std::vector<std::string>{"/run/zuv/s"});
  EXPECT_EQ(s.serve_owner, "qemu");
  EXPECT_EQ(s.serve_group, "kvm");
  // The mode is read as octal, and without the option it is 0660.
  EXPECT_EQ(s.serve_mode, 0666u);
  EXPECT_EQ(s.reserve_bytes, 65536u);
  EXPECT_EQ(s.reserve_age_s, 3600u);
  ASSERT_EQ(parse({"-d", "emu", "--serve", "s"}, s, error), command::run) << error;
  EXPECT_TRUE(s.shared());
  EXPECT_EQ(s.serve_mode, 0660u);
  // The default reserve is 4 MiB; the 65536 set above is the smallest size accepted.
  EXPECT_EQ(s.reserve_bytes, 4u << 20);
  ASSERT_EQ(parse({"-d", "emu", "-o", "-", "-k", "--allow-emulated"}, s, error), command::run) << error;
  EXPECT_TRUE(s.shared());

  // Sockets and TLS listeners together, in the order given, with the TLS files.
  ASSERT_EQ(parse({"-d", "emu", "--serve", "a", "--serve", "tls:8443", "--serve=b", "--serve", "tls:[::1]:0",
                   "--tls-cert", "c.pem", "--tls-key=k.pem", "--tls-ca", "/etc/zuv/ca", "--tls-crl", "r.pem"},
                  s, error),
            command::run)
      << error;
  EXPECT_TRUE(s.shared());
  // One option fills two lists: values starting with tls: go to serve_tls without that prefix, the
  // rest to serve. Each list keeps the order of the command line.
  EXPECT_EQ(s.serve, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.serve_tls, (std::vector<std::string>{"8443", "[::1]:0"}));
  EXPECT_EQ(s.tls_cert, "c.pem");
  EXPECT_EQ(s.tls_key, "k.pem");
  EXPECT_EQ(s.tls_ca, "/etc/zuv/ca");
  EXPECT_EQ(s.tls_crl, "r.pem");
}

// Each case gives a command line and a part of the message it must produce. They cover missing
// choices (no device, no place for the bytes), options that mean nothing without another one, such
// as --serve-mode without --serve, and values just past a limit: a reserve of 65535 or 2^28 + 1
// bytes, port 65536, 2^64 bytes. In --serve-mode, 0888 fails for its digits and 01777 for its
// size.
TEST(feed_settings, usage_errors_say_what_is_wrong) {
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"--kernel"}, "no device"},
      {{"-d", "emu"}, "give a place for the bytes"},
      {{"-d", "emu", "--serve="}, "--serve takes the path of a socket"},
      {{"-d", "emu", "--serve", "tls:65536"}, "--serve tls: takes [HOST:]PORT"},
      {{"-d", "emu", "--serve", "tls:"}, "--serve tls: takes [HOST:]PORT"},
      {{"-d", "emu", "--serve", "tls:8443", "--tls-cert", "c", "--tls-key", "k"}, "takes --tls-cert, --tls-key and --tls-ca"},
      {{"-d", "emu", "--serve", "s", "--tls-ca", "ca.pem"}, "set up --serve tls:[HOST:]PORT"},
      {{"-d", "emu", "-o", "-", "--serve-mode", "0660"}, "set up the socket of --serve"},
      {{"-d", "emu", "--serve", "s", "--serve-mode", "0888"}, "--serve-mode takes an octal mode"},
      {{"-d", "emu", "--serve", "s", "--serve-mode", "01777"}, "--serve-mode takes an octal mode"},
      {{"-d", "emu", "-o", "-", "--reserve", "65536"}, "--reserve and --reserve-age hold bytes"},
      {{"-d", "emu", "--serve", "s", "--reserve", "65535"}, "--reserve takes a number of bytes from 65536"},
      {{"-d", "emu", "--serve", "s", "--reserve", "268435457"}, "--reserve takes a number of bytes"},
      {{"-d", "emu", "--serve", "s", "--reserve-age", "0"}, "--reserve-age takes a number of seconds"},
      {{"-d", "emu", "--serve", "s", "-o", "-", "-n", "10"}, "--bytes ends a run that only writes --output"},
      {{"-d", "emu", "--output="}, "--output takes a path"},
      {{"-d", "emu", "--kernel", "-n", "100"}, "--bytes counts what --output writes"},
      {{"-d", "emu", "-o", "-", "-n", "-1"}, "--bytes takes a number"},
      {{"-d", "emu", "-o", "-", "-n", "18446744073709551616"}, "--bytes takes a number"},
      {{"-d", "emu", "--kernel", "--credit", "8.5"}, "--credit takes bits per byte from 0 to 8"},
      {{"-d", "emu", "--kernel", "--credit", "nan"}, "--credit takes bits per byte from 0 to 8"},
      {{"-d", "emu", "--kernel", "--interval", "0"}, "--interval takes a number of seconds from 1 to 2147483"},
      // poll() would wrap a longer wait: 4294968 s became 0.7 s.
      {{"-d", "emu", "--kernel", "--interval", "2147484"}, "--interval takes a number of seconds from 1 to"},
      {{"-d", "emu", "--kernel", "--interval", "4294968"}, "--interval takes a number of seconds from 1 to"},
      {{"-d", "emu", "--kernel", "--timeout", "0"}, "--timeout takes a number of milliseconds above 0"},
      {{"-d", "emu", "--kernel", "-i", "usb"}, "invalid interface name usb"},
      {{"-d", "emu", "--kernel", "--frobnicate"}, "unknown option: --frobnicate"},
      {{"-d", "emu", "--kernel", "stray"}, "unexpected word: stray"},
      // The emulated device is credited only where a test asks for it.
      {{"-d", "emu", "--kernel"}, "the emulated device emu is a seeded generator for tests"},
      {{"-d", "emu:seed=1", "--kernel"}, "--kernel credits it only with --allow-emulated"},
      {{"-d", "emu", "--kernel", "--metrics"}, "--metrics takes [HOST:]PORT"},
      {{"-d", "emu", "--kernel", "--metrics", "bogus"}, "--metrics takes [HOST:]PORT"},
      {{"-d", "emu", "--kernel", "--metrics", "65536"}, "--metrics takes [HOST:]PORT"},
      {{"-d", "emu", "--kernel", "--metrics", ":9470"}, "--metrics takes [HOST:]PORT"},
      {{"-d", "emu", "--kernel", "--metrics", "localhost:"}, "--metrics takes [HOST:]PORT"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& word : c.words) joined += word + " ";
    SCOPED_TRACE(joined);
    // Fresh for each case, so an option accepted in one line cannot make up for one missing in the
    // next.
    feed_settings s;
    std::string error;
    EXPECT_EQ(parse(c.words, s, error), command::usage_error);
    // Only a part of the message is compared, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  feed_settings s;
  std::string error;
  EXPECT_EQ(parse({"--version"}, s, error), command::version);
  // Help is given even though this line names no place for the bytes, which without -h is a usage
  // error; likewise --version needs no device.
  EXPECT_EQ(parse({"-d", "emu", "-h"}, s, error), command::help);
}

}  // namespace
