#include "provider/provider_settings.h"

#include <charconv>

namespace zuv::provider {

namespace {

bool positive(const std::string& text, int32_t& value) {
  const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && last == text.data() + text.size() && value > 0;
}

}  // namespace

bool resolve_settings(const configured_texts& configured, const char* device_environment,
                      const char* interface_environment, provider_settings& settings, std::string& error) {
  settings = provider_settings{};
  if (configured.device) settings.device = *configured.device;
  if (device_environment != nullptr && *device_environment != '\0') settings.device = device_environment;
  std::string interface = configured.interface.value_or("serial");
  if (interface_environment != nullptr && *interface_environment != '\0') interface = interface_environment;
  if (interface != "serial" && interface != "tcpudp") {
    error = "invalid interface name " + interface + ", use: serial | tcpudp";
    return false;
  }
  settings.interface = interface == "serial" ? 0 : 1;
  if (configured.timeout && !positive(*configured.timeout, settings.timeout_ms)) {
    error = "timeout takes a number of milliseconds above 0: " + *configured.timeout;
    return false;
  }
  if (configured.max_read_size && !positive(*configured.max_read_size, settings.max_read_size)) {
    error = "max_read_size takes a number of bytes above 0: " + *configured.max_read_size;
    return false;
  }
  if (configured.allow_emulated) {
    const std::string& text = *configured.allow_emulated;
    if (text != "yes" && text != "no") {
      error = "allow_emulated takes yes or no: " + text;
      return false;
    }
    settings.allow_emulated = text == "yes";
  }
  if (settings.device.empty()) {
    error = "no device: set device in the provider's section of openssl.cnf, or ZUV_DEVICE";
    return false;
  }
  return true;
}

}  // namespace zuv::provider
