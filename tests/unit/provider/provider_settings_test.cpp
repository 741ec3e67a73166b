#include "provider/provider_settings.h"

#include <gtest/gtest.h>

namespace {

using zuv::provider::configured_texts;
using zuv::provider::provider_settings;

TEST(provider_settings, the_environment_overrides_the_configuration_for_device_and_interface) {
  const struct {
    configured_texts configured;
    const char* device_environment;
    const char* interface_environment;
    std::string device;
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
    EXPECT_FALSE(
        zuv::provider::resolve_settings(c.configured, nullptr, c.interface_environment, settings, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(provider_settings, only_the_configuration_allows_the_emulated_device) {
  provider_settings settings;
  std::string error;
  ASSERT_TRUE(zuv::provider::resolve_settings({"/dev/qrng0", std::nullopt, std::nullopt, std::nullopt, "yes"},
                                              nullptr, nullptr, settings, error));
  EXPECT_TRUE(settings.allow_emulated);
  ASSERT_TRUE(zuv::provider::resolve_settings({"emu"}, nullptr, nullptr, settings, error));
  EXPECT_FALSE(settings.allow_emulated);
}

}  // namespace
