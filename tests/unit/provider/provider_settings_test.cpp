#include "provider/provider_settings.h"

#include <gtest/gtest.h>

namespace {

using zuv::provider::configured_texts;
using zuv::provider::provider_settings;

TEST(provider_settings, the_environment_overrides_the_configuration_for_device_and_interface) {
  const struct {
    // Rows without field names fill configured_texts by position: device, interface, timeout,
    // max_read_size. A new member placed among them would shift the values.
    configured_texts configured;
    const char* device_environment;
    const char* interface_environment;
    std::string device;
    // With nothing configured the results are interface 0, 500 ms and 1760 bytes. In the second
    // row both variables win, tcpudp over serial giving 1, while 900 and 4096 come from the
    // configuration.
    int32_t interface, timeout, max_read_size;
  } cases[] = {
      {{"/dev/qrng0", std::nullopt, std::nullopt, std::nullopt},
       nullptr,
       nullptr,
       "/dev/qrng0",
       0,
       500,
       1760},
      {{"/dev/qrng0", "serial", "900", "4096"}, "127.0.0.1:5000", "tcpudp", "127.0.0.1:5000", 1, 900, 4096},
      {{std::nullopt, "tcpudp", std::nullopt, std::nullopt}, "emu", nullptr, "emu", 1, 500, 1760},
      // An empty variable is as none.
      {{"/dev/qrng0", "tcpudp", std::nullopt, std::nullopt}, "", "", "/dev/qrng0", 1, 500, 1760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    provider_settings settings;
    std::string error;
    ASSERT_TRUE(zuv::provider::resolve_settings(c.configured, c.device_environment, c.interface_environment,
                                                settings, error))
        << error;
    EXPECT_EQ(settings.device, c.device);
    EXPECT_EQ(settings.interface, c.interface);
    EXPECT_EQ(settings.timeout_ms, c.timeout);
    EXPECT_EQ(settings.max_read_size, c.max_read_size);
  }
}

TEST(provider_settings, invalid_settings_say_what_is_wrong) {
  const struct {
    configured_texts configured;
    // The variable is checked like the configured text: tcp is refused although the configuration
    // holds a valid serial.
    const char* interface_environment;
    const char* error;
  } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, nullptr, "no device"},
      {{"emu", "usb", std::nullopt, std::nullopt}, nullptr, "invalid interface name usb"},
      {{"emu", "serial", std::nullopt, std::nullopt}, "tcp", "invalid interface name tcp"},
      {{"emu", std::nullopt, "0", std::nullopt},
       nullptr,
       "timeout takes a number of milliseconds above 0: 0"},
      {{"emu", std::nullopt, "5s", std::nullopt},
       nullptr,
       "timeout takes a number of milliseconds above 0: 5s"},
      {{"emu", std::nullopt, std::nullopt, "-1"},
       nullptr,
       "max_read_size takes a number of bytes above 0: -1"},
      {{"emu", std::nullopt, std::nullopt, std::nullopt, "1"}, nullptr, "allow_emulated takes yes or no: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    provider_settings settings;
    std::string error;
    // No device variable is passed, which is why the first row ends up without a device.
    EXPECT_FALSE(
        zuv::provider::resolve_settings(c.configured, nullptr, c.interface_environment, settings, error));
    // The expected text may stand anywhere in the message, so wording around it can change without
    // breaking a row.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(provider_settings, only_the_configuration_allows_the_emulated_device) {
  provider_settings settings;
  std::string error;
  ASSERT_TRUE(zuv::provider::resolve_settings({"/dev/qrng0", std::nullopt, std::nullopt, std::nullopt, "yes"},
                                              nullptr, nullptr, settings, error));
  EXPECT_TRUE(settings.allow_emulated);
  // settings still holds true from the call above, so the check below also needs resolve_settings
  // to write the field when nothing is configured for it.
  ASSERT_TRUE(zuv::provider::resolve_settings({"emu"}, nullptr, nullptr, settings, error));
  EXPECT_FALSE(settings.allow_emulated);
}

TEST(provider_settings, the_share_user_and_the_system_are_read_from_the_configuration) {
  const struct {
    configured_texts configured;
    std::string share;
    // 0 is the result both for root and for no share_user. 4294967294 is 2^32 - 2, the highest
    // number taken; the next one equals uid_t(-1), which system calls such as chown read as no
    // user, and is refused in a later test.
    uid_t share_uid;
    bool with_system;
  } cases[] = {
      {{.device = "/dev/qrng0"}, "", 0, false},
      {{.device = "/dev/qrng0", .with_system = "yes"}, "", 0, true},
      {{.share = "/run/zuv-feed/share"}, "/run/zuv-feed/share", 0, false},
      {{.share = "/run/zuv-feed/share", .share_user = "root", .with_system = "no"},
       "/run/zuv-feed/share",
       0,
       false},
      {{.share = "/run/zuv-feed/share", .share_user = "998", .with_system = "yes"},
       "/run/zuv-feed/share",
       998,
       true},
      {{.share = "/s", .share_user = "4294967294"}, "/s", 4294967294u, false},
      // With the share, the device's settings are not read, nor need they hold.
      {{.device = "emu", .interface = "usb", .share = "/run/s"}, "/run/s", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    provider_settings settings;
    std::string error;
    ASSERT_TRUE(zuv::provider::resolve_settings(c.configured, nullptr, nullptr, settings, error)) << error;
    // An empty share in the table stands for none configured, and then the list must be empty
    // rather than hold one empty string.
    EXPECT_EQ(settings.shares, c.share.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.share});
    EXPECT_EQ(settings.share_uid, c.share_uid);
    EXPECT_EQ(settings.with_system, c.with_system);
    if (!c.share.empty()) EXPECT_EQ(settings.device, "");
  }
}

TEST(provider_settings, with_the_share_the_environment_names_no_device) {
  provider_settings settings;
  std::string error;
  // bogus would be refused as an interface name if it were read, so success shows that both
  // variables are passed over.
  ASSERT_TRUE(
      zuv::provider::resolve_settings({.share = "/run/zuv-feed/share"}, "emu", "bogus", settings, error))
      << error;
  EXPECT_EQ(settings.device, "");
  EXPECT_EQ(settings.interface, 0);
  EXPECT_EQ(settings.shares, std::vector<std::string>{"/run/zuv-feed/share"});
}

TEST(provider_settings, a_list_of_shares_keeps_its_order_and_tls_takes_its_files) {
  // Entries are split at commas and the spaces around them dropped, so ", /run/s ," gives
  // "/run/s". The ports 1 and 65535 are the ends of the range; 0 is refused in the test below.
  const struct {
    configured_texts configured;
    std::vector<std::string> shares;
  } cases[] = {
      {{.share = "tls://127.0.0.1:8443", .share_ca = "ca.pem", .share_cert = "c.pem", .share_key = "k.pem"},
       {"tls://127.0.0.1:8443"}},
      {{.share = "tls://[::1]:1, /run/s ,tls://localhost:65535",
        .share_ca = "ca.pem",
        .share_cert = "c.pem",
        .share_key = "k.pem"},
       {"tls://[::1]:1", "/run/s", "tls://localhost:65535"}},
      {{.share = "/run/a,/run/b"}, {"/run/a", "/run/b"}},
  };
  for (const auto& c : cases) {
    // Each row must set share, since dereferencing an empty optional is undefined.
    SCOPED_TRACE(*c.configured.share);
    provider_settings settings;
    std::string error;
    ASSERT_TRUE(zuv::provider::resolve_settings(c.configured, nullptr, nullptr, settings, error)) << error;
    EXPECT_EQ(settings.shares, c.shares);
    EXPECT_EQ(settings.share_ca, c.configured.share_ca.value_or(""));
    EXPECT_EQ(settings.share_cert, c.configured.share_cert.value_or(""));
    EXPECT_EQ(settings.share_key, c.configured.share_key.value_or(""));
  }
  std::string host;
  uint16_t port = 0;
  // The brackets keep the colons of an IPv6 address apart from the one before the port. They are
  // not part of the host returned.
  ASSERT_TRUE(zuv::provider::split_tls_address("tls://[::1]:8443", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 8443);
}

TEST(provider_settings, malformed_share_settings_say_what_is_wrong) {
  // Behind a slash these make 1 + 107 = 108 characters, one more than fits with the closing null
  // into the 108 bytes that Linux gives sun_path.
  const std::string longest(107, 'x');
  const struct {
    // Among the user numbers, 4294967296 is 2^32, which would become 0, and so root, if it were
    // cut to 32 bits unchecked. "12ab" and " 0" show that a number is taken only when the whole
    // text is digits.
    configured_texts configured;
    // The doubled space in the row for "/s," comes from its empty second entry, quoted after the
    // colon. A timeout of 0 is refused even with a share, although a configured interface is not
    // read then.
    std::string error;
  } cases[] = {
      {{.share = ""}, "share takes the absolute path of zuv-feed's socket, shorter than 108 bytes: "},
      {{.share = "run/zuv-feed/share"},
       "share takes the absolute path of zuv-feed's socket, shorter than 108 bytes: run/"},
      {{.share = "/" + longest},
       "share takes the absolute path of zuv-feed's socket, shorter than 108 bytes: /xxx"},
      {{.share = "/s", .share_user = ""}, "share_user takes a user's name or number: "},
      {{.share = "/s", .share_user = "no-such-user-of-zuv"},
       "share_user takes a user's name or number: no-such-user-of-zuv"},
      {{.share = "/s", .share_user = "-1"}, "share_user takes a user's name or number: -1"},
      {{.share = "/s", .share_user = "4294967295"}, "share_user takes a user's name or number: 4294967295"},
      {{.share = "/s", .share_user = "4294967296"}, "share_user takes a user's name or number: 4294967296"},
      {{.share = "/s", .share_user = "12ab"}, "share_user takes a user's name or number: 12ab"},
      {{.share = "/s", .share_user = " 0"}, "share_user takes a user's name or number:  0"},
      {{.share = "/s", .with_system = "1"}, "with_system takes yes or no: 1"},
      {{.share = "/s", .with_system = "Yes"}, "with_system takes yes or no: Yes"},
      {{.device = "/dev/qrng0", .with_system = ""}, "with_system takes yes or no: "},
      {{.timeout = "0", .share = "/s"}, "timeout takes a number of milliseconds above 0: 0"},
      {{.share = "/s,"}, "share takes the absolute path of zuv-feed's socket, shorter than 108 bytes:  (or"},
      {{.share = "tls://127.0.0.1:8443"}, "a tls:// share takes share_ca, share_cert and share_key"},
      {{.share = "tls://127.0.0.1:8443", .share_ca = "ca", .share_cert = "c"}, "a tls:// share takes share_ca"},
      {{.share = "/s", .share_ca = "ca", .share_cert = "c", .share_key = "k"}, "share_ca, share_cert and share_key set up"},
      {{.share = "tls://127.0.0.1", .share_ca = "ca", .share_cert = "c", .share_key = "k"}, "share takes tls://HOST:PORT"},
      {{.share = "tls://::1:8443", .share_ca = "ca", .share_cert = "c", .share_key = "k"}, "share takes tls://HOST:PORT"},
      {{.share = "tls://h:0", .share_ca = "ca", .share_cert = "c", .share_key = "k"}, "share takes tls://HOST:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    provider_settings settings;
    std::string error;
    EXPECT_FALSE(zuv::provider::resolve_settings(c.configured, nullptr, nullptr, settings, error));
    // Only the start is compared, so rows can cut long messages short, as /xxx does for the path
    // of 108 characters.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // The longest path a socket can have is taken.
  provider_settings settings;
  std::string error;
  // Dropping one x leaves 1 + 106 = 107 characters, which fill the 108 bytes together with the
  // null.
  EXPECT_TRUE(
      zuv::provider::resolve_settings({.share = "/" + longest.substr(1)}, nullptr, nullptr, settings, error))
      << error;
}

}  // namespace
