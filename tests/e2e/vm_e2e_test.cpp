// A Linux guest under QEMU reads zuv-feed's share through virtio-rng: QEMU's rng-egd backend asks
// the share's socket for bytes, and what the guest reads from /dev/hwrng must be the seeded
// device's bytes, in order. The guest is scripts/make-rng-guest.sh's; QEMU emulates the processor
// (TCG), the same on every machine, with or without /dev/kvm.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/feed_support.h"
#include "tests/e2e/test_certificates.h"
#include "tests/e2e/tls_client.h"

namespace {

/// The first `name` on PATH that can be run; "" when there is none.
std::string on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// QEMU in the background, run by the shell with its standard error joined to its standard output
/// (the guest's serial console) and no standard input; its output read line by line, every line
/// kept.
class console {
 public:
  explicit console(const std::vector<std::string>& command)
      : process_("/bin/sh", with_shell(command)) {}

  /// Reads lines until one matches `pattern` and returns it; nothing when the program ended first
  /// or `deadline` passed.
  std::optional<std::string> wait_for(const std::regex& pattern, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = process_.read_line(1000);
      if (line.empty()) {
        if (!process_.running()) return std::nullopt;
        continue;
      }
      if (line.back() == '\r') line.pop_back();  // the serial console ends lines with "\r\n"
      log_ += line + "\n";
      lines_.push_back(line);
      if (std::regex_search(line, pattern)) return line;
    }
    return std::nullopt;
  }
  /// Waits for the end (killing the program after `deadline`): its exit status, the rest of its
  /// output in the log.
  int wait(std::chrono::steady_clock::time_point deadline) {
    while (process_.running() && std::chrono::steady_clock::now() < deadline) {
      const std::string line = process_.read_line(1000);
      if (!line.empty()) log_ += line + "\n";
    }
    if (process_.running()) process_.signal(SIGKILL);
    const process_result result = process_.wait();
    log_ += result.output;
    return result.status;
  }
  const std::string& log() const { return log_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static std::vector<std::string> with_shell(const std::vector<std::string>& command) {
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" </dev/null 2>&1"};
    words.insert(words.end(), command.begin(), command.end());
    return words;
  }
  background_process process_;
  std::string log_;
  std::vector<std::string> lines_;
};

/// A stretch of the guest's bytes found in the device's stream.
struct run {
  size_t offset;  ///< where it starts in the stream
  size_t length;
};

/// Cuts `bytes` into the fewest runs that each lie in `stream` after the end of the run before
/// (starting with a piece of `piece` bytes, extended as far as the two agree); nothing when a piece
/// is found nowhere after the last run. The guest's kernel reads the device for its own pool
/// between the guest's reads, so its bytes may skip some of the stream; they are never out of
/// order, never read twice, never anything else.
std::optional<std::vector<run>> runs_in(const std::string& bytes, const std::string& stream, size_t piece = 16) {
  std::vector<run> runs;
  size_t at = 0, from = 0;
  while (at < bytes.size()) {
    const size_t length = std::min(piece, bytes.size() - at);
    const size_t found = stream.find(bytes.data() + at, from, length);
    if (found == std::string::npos) return std::nullopt;
    size_t end = found + length;
    for (size_t next = at + length; next < bytes.size() && end < stream.size() && bytes[next] == stream[end]; ++next) {
      ++end;
    }
    runs.push_back({found, end - found});
    at += end - found;
    from = end;
  }
  return runs;
}

std::string from_hex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string describe(const std::vector<run>& runs) {
  std::string text;
  for (const run& r : runs) text += " " + std::to_string(r.length) + " bytes at " + std::to_string(r.offset) + ";";
  return text;
}

class vm_e2e : public e2e {
 public:
  using e2e::root;
  static std::string read_all(const std::string& file) { return contents(file); }
};

TEST_F(vm_e2e, runs_in_finds_the_guests_bytes_only_in_order_and_once) {
  const std::string stream = contents(make_file("stream", 4096));
  const struct {
    std::string name;
    std::string bytes;
    std::optional<std::vector<size_t>> offsets;  // where each run starts; nothing when refused
  } cases[] = {
      {"one run", stream.substr(128, 256), std::vector<size_t>{128}},
      {"a gap of 64", stream.substr(64, 96) + stream.substr(224, 160), std::vector<size_t>{64, 224}},
      {"two gaps", stream.substr(0, 32) + stream.substr(96, 64) + stream.substr(1000, 160),
       std::vector<size_t>{0, 96, 1000}},
      {"out of order", stream.substr(512, 128) + stream.substr(128, 128), std::nullopt},
      {"read twice", stream.substr(128, 128) + stream.substr(192, 128), std::nullopt},
      {"a byte that is not the stream's", stream.substr(128, 64) + "\x5a" + stream.substr(192, 191), std::nullopt},
      {"another stream", contents(make_file("other", 256)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = runs_in(c.bytes, stream);
    ASSERT_EQ(runs.has_value(), c.offsets.has_value()) << (runs ? describe(*runs) : "");
    if (!runs) continue;
    std::vector<size_t> offsets;
    size_t total = 0;
    for (const run& r : *runs) {
      offsets.push_back(r.offset);
      total += r.length;
    }
    EXPECT_EQ(offsets, *c.offsets) << describe(*runs);
    EXPECT_EQ(total, c.bytes.size());
  }
}

// A guest under QEMU reads /dev/hwrng, QEMU's rng-egd backend drawing from zuv-feed, started with
// `serve` (its --serve and what goes with it), on the chardev that `chardev` gives (QEMU's words,
// from the line that zuv-feed logs when it serves); the guest's bytes must be the seeded device's,
// served to a client that zuv-feed names as `client` says.
void guest_reads_the_seeded_device(vm_e2e& test, const std::string& client, const std::vector<std::string>& serve,
                                   const std::function<std::vector<std::string>(const std::string&)>& chardev) {
  const auto path = [&test](const std::string& name) { return (test.root / name).string(); };
  const std::string qemu = on_path("qemu-system-x86_64");
  if (qemu.empty()) GTEST_SKIP() << "no qemu-system-x86_64 (Debian package qemu-system-x86)";
  // The guest's initramfs, for the newest kernel installed with its modules.
  const process_result made = run_process("/bin/bash", {ZUV_MAKE_RNG_GUEST, path("guest.cpio.gz"), "", "256"});
  if (made.status == 77) GTEST_SKIP() << made.errors;
  ASSERT_EQ(made.status, 0) << made.errors;
  ASSERT_EQ(lines_of(made.output).size(), 1u) << made.output;
  const std::string kernel = lines_of(made.output).front();

  const auto start = std::chrono::steady_clock::now();
  // A failure ends the test within these limits; a working run takes seconds.
  const auto limit = start + std::chrono::minutes(7);
  // No byte waits long enough in the reserve to be dropped before the guest takes it: the share
  // serves the device's stream from its start.
  std::vector<std::string> arguments = {"-d", "emu:seed=29", "--reserve-age", "3600"};
  arguments.insert(arguments.end(), serve.begin(), serve.end());
  feed_process feed(arguments);
  const std::string serving = feed.wait_for("serving on ");
  ASSERT_FALSE(serving.empty());

  std::vector<std::string> words = {qemu, "-machine", "q35,accel=tcg", "-m", "256", "-smp", "1", "-nographic",
                                    "-no-reboot", "-nic", "none", "-kernel", kernel, "-initrd", path("guest.cpio.gz"),
                                    // A guest that fails reboots at once, which ends QEMU (-no-reboot).
                                    "-append", "console=ttyS0 quiet panic=-1"};
  for (const std::string& word : chardev(serving)) words.push_back(word);
  words.insert(words.end(), {"-object", "rng-egd,id=rng0,chardev=share", "-device", "virtio-rng-pci,rng=rng0"});
  console guest(words);
  const auto end = guest.wait_for(std::regex("zuv-guest: bytes end"), limit);
  const int status = guest.wait(limit);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // QEMU's connection ends with it; zuv-feed logs what it served on it.
  const std::string left = feed.wait_for("client " + client + ".* left: [0-9]+ bytes served");
  feed.signal(SIGTERM);
  double stopping = 0;
  EXPECT_EQ(feed.wait(60000, stopping), 0) << feed.log();
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(end) << "the guest printed no bytes; its console:\n" << guest.log();
  EXPECT_EQ(status, 0) << guest.log();

  // The guest read the device that the share's socket stands for, nothing else.
  bool virtio = false, begun = false;
  std::string hex;
  for (const std::string& line : guest.lines()) {
    std::smatch match;
    if (std::regex_search(line, std::regex("zuv-guest: rng_current virtio_rng\\.[0-9]+$"))) virtio = true;
    if (std::regex_search(line, std::regex("zuv-guest: bytes begin"))) begun = true;
    if (std::regex_search(line, std::regex("zuv-guest: bytes end"))) break;
    if (begun && std::regex_search(line, match, std::regex("zuv-guest: ([0-9a-f]+)$"))) hex += match[1].str();
  }
  EXPECT_TRUE(virtio) << guest.log();
  const std::string bytes = from_hex(hex);
  ASSERT_EQ(bytes.size(), 256u) << guest.log();

  const process_result reference =
      zuv_cli({"-d", "emu:seed=29", "--start", "-r", "8388608", "--stop", "-o", path("reference")});
  const auto contents = [](const std::string& file) { return vm_e2e::read_all(file); };
  ASSERT_EQ(reference.status, 0) << reference.output;
  const auto runs = runs_in(bytes, contents(path("reference")));
  ASSERT_TRUE(runs) << "the guest's bytes are not the device's, in order; its console:\n" << guest.log();
  // Each gap is a read of the guest kernel's own hwrng thread, at most one a second once the guest
  // has set the device's quality to 0.
  EXPECT_LE(runs->size(), 4u) << describe(*runs);
  // All of them among the bytes served to QEMU, counting any the reserve dropped.
  uint64_t served = 0;
  static const std::regex counts("left: ([0-9]+) bytes served|dropped ([0-9]+) bytes");
  for (std::sregex_iterator it(feed.log().begin(), feed.log().end(), counts); it != std::sregex_iterator(); ++it) {
    served += std::stoull((*it)[(*it)[1].matched ? 1 : 2].str());
  }
  EXPECT_LE(runs->back().offset + runs->back().length, served) << describe(*runs) << "\n" << feed.log();
  std::printf("the guest's 256 bytes:%s in %.1f s\n", describe(*runs).c_str(), seconds);
}

TEST_F(vm_e2e, a_guest_reads_the_seeded_device_through_virtio_rng) {
  guest_reads_the_seeded_device(*this, "pid [0-9]+", {"--serve", path("share")}, [this](const std::string&) {
    return std::vector<std::string>{"-chardev", "socket,id=share,path=" + path("share")};
  });
}

TEST_F(vm_e2e, a_guest_reads_the_seeded_device_over_tls_with_qemus_client_certificate) {
  // QEMU takes its CA, certificate and key from one folder, by these names.
  std::filesystem::create_directories(path("qemu-tls"));
  zuv::testing::test_ca ca("zuv test CA");
  ca.write_certificate(path("ca.pem"));
  ca.write_certificate(path("qemu-tls/ca-cert.pem"));
  ca.issue("share server", path("server.pem"), path("server.key"), 30, {"127.0.0.1"});
  ca.issue("guest host", path("qemu-tls/client-cert.pem"), path("qemu-tls/client-key.pem"));
  guest_reads_the_seeded_device(
      *this, "tls 127\\.0\\.0\\.1:[0-9]+ \"CN=guest host,O=zuv tests\"",
      {"--serve", "tls:0", "--tls-cert", path("server.pem"), "--tls-key", path("server.key"), "--tls-ca", path("ca.pem")},
      [this](const std::string& serving) {
        return std::vector<std::string>{
            "-object", "tls-creds-x509,id=tls0,endpoint=client,dir=" + path("qemu-tls"), "-chardev",
            "socket,id=share,host=127.0.0.1,port=" + std::to_string(tls_port(serving)) + ",tls-creds=tls0"};
      });
}

}  // namespace
