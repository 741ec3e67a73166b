/*
 * Turns the texts of the provider's configuration section and two environment values into checked
 * settings, or into a message saying which text is wrong. resolve_settings is the entry: it resets
 * the result, lets resolve_share handle what concerns shares, and reads the device and interface
 * only when no share came out of that. The small parsers before it accept a whole text or refuse
 * it, not a valid beginning followed by something else. The first invalid text ends the work with
 * false, so the settings are to be used only after true.
 */
#include "provider/provider_settings.h"

#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace zuv::provider {

bool split_tls_address(const std::string& text, std::string& host, uint16_t& port) {
  if (!text.starts_with(tls_scheme)) return false;
  const std::string rest = text.substr(std::string(tls_scheme).size());
  // The last colon separates the port, since an IPv6 host has colons of its own: [::1]:853 splits
  // into [::1] and 853.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = rest.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address without brackets is refused: in ::1:853 nothing tells whether 853 is a port
    // or part of the address.
    return false;
  }
  const std::string number = rest.substr(colon + 1);
  unsigned value = 0;
  const auto [last, failed] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Parsing must use up the text: 853x stops at the x and is refused, as are 0 and 65536.
  if (number.empty() || failed != std::errc() || last != number.data() + number.size() || value == 0 ||
      value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

namespace {

// Takes a whole decimal number that fits 32 bits; value may be changed even when the answer is
// false, as with 0 or 12x.
bool positive(const std::string& text, int32_t& value) {
  const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && last == text.data() + text.size() && value > 0;
}

bool yes_or_no(const std::optional<std::string>& text, const char* key, bool& value, std::string& error) {
  // An absent key keeps the default already in value.
  if (!text) return true;
  if (*text != "yes" && *text != "no") {
    error = std::string(key) + " takes yes or no: " + *text;
    return false;
  }
  value = *text == "yes";
  return true;
}

// A user name, or a number that is not (uid_t)-1, which stands for no user.
bool user_id(const std::string& text, uid_t& uid) {
  uint32_t number = 0;
  const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (!text.empty() && error == std::errc() && last == text.data() + text.size()) {
    uid = number;
    return uid != static_cast<uid_t>(-1);
  }
  // Text that starts with a digit but was not a whole 32-bit number, such as 12ab or 4294967296,
  // is refused and not looked up as a name.
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name gives result 0 with found null, so both are tested.
  if (getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  uid = found->pw_uid;
  return true;
}

// "tls://HOST:PORT", HOST a name, an IPv4 address or an IPv6 one in brackets; false otherwise.
bool tls_address(const std::string& text) {
  if (!text.starts_with(tls_scheme)) return false;
  std::string host;
  uint16_t port = 0;
  return split_tls_address(text, host, port);
}

bool resolve_share(const configured_texts& configured, provider_settings& settings, std::string& error) {
  bool tls = false;
  if (configured.share) {
    // A list separated by commas, blanks around each entry ignored.
    const std::string& list = *configured.share;
    // start may equal the size, so a trailing comma or an empty text yields one last empty entry,
    // which is refused below.
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(start, end - start);
      entry.erase(0, entry.find_first_not_of(" \t"));
      // On a blank entry the line above erased everything, and npos + 1 is 0, so this erases
      // nothing more.
      entry.erase(entry.find_last_not_of(" \t") + 1);
      start = end + 1;
      if (entry.starts_with(tls_scheme)) {
        if (!tls_address(entry)) {
          error = "share takes tls://HOST:PORT, PORT from 1 to 65535: " + entry;
          return false;
        }
        tls = true;
      } else if (entry.empty() || entry[0] != '/' || entry.size() >= sizeof(sockaddr_un{}.sun_path)) {
        // A path exactly as long as sun_path is refused too, since its terminating null must fit.
        error = "share takes the absolute path of zuv-feed's socket, shorter than " +
                std::to_string(sizeof(sockaddr_un{}.sun_path)) + " bytes: " + entry + " (or tls://HOST:PORT)";
        return false;
      }
      settings.shares.push_back(entry);
    }
  }
  const bool tls_files = configured.share_ca || configured.share_cert || configured.share_key;
  if (tls && !(configured.share_ca && configured.share_cert && configured.share_key)) {
    error = "a tls:// share takes share_ca, share_cert and share_key";
    return false;
  }
  if (tls_files && !tls) {
    error = "share_ca, share_cert and share_key set up a tls:// share";
    return false;
  }
  if (tls) {
    settings.share_ca = *configured.share_ca;
    settings.share_cert = *configured.share_cert;
    settings.share_key = *configured.share_key;
  }
  if (configured.share_user && !user_id(*configured.share_user, settings.share_uid)) {
    error = "share_user takes a user's name or number: " + *configured.share_user;
    return false;
  }
  return true;
}

}  // namespace

bool resolve_settings(const configured_texts& configured, const char* device_environment,
                      const char* interface_environment, provider_settings& settings, std::string& error) {
  // resolve_share appends to the shares, so entries left from an earlier call must go first.
  settings = provider_settings{};
  if (!resolve_share(configured, settings, error)) return false;
  // With the share, no device is opened: its settings, and the environment, are not read.
  const bool device_used = settings.shares.empty();
  if (device_used) {
    if (configured.device) settings.device = *configured.device;
    // A non-empty environment value wins over the configuration; an empty one counts as unset.
    if (device_environment != nullptr && *device_environment != '\0') settings.device = device_environment;
    std::string interface = configured.interface.value_or("serial");
    if (interface_environment != nullptr && *interface_environment != '\0') interface = interface_environment;
    if (interface != "serial" && interface != "tcpudp") {
      error = "invalid interface name " + interface + ", use: serial | tcpudp";
      return false;
    }
    settings.interface = interface == "serial" ? 0 : 1;
  }
  if (configured.timeout && !positive(*configured.timeout, settings.timeout_ms)) {
    error = "timeout takes a number of milliseconds above 0: " + *configured.timeout;
    return false;
  }
  if (configured.max_read_size && !positive(*configured.max_read_size, settings.max_read_size)) {
    error = "max_read_size takes a number of bytes above 0: " + *configured.max_read_size;
    return false;
  }
  if (!yes_or_no(configured.allow_emulated, "allow_emulated", settings.allow_emulated, error) ||
      !yes_or_no(configured.with_system, "with_system", settings.with_system, error)) {
    return false;
  }
  if (device_used && settings.device.empty()) {
    error = "no device: set device in the provider's section of openssl.cnf, or ZUV_DEVICE";
    return false;
  }
  return true;
}

}  // namespace zuv::provider
