// The host's health tests on healthy devices: reads the emulated device in continuous mode in each
// post-processing mode and counts the tests' failures at several false-alarm rates: at 2^-16 to
// 2^-24 there are enough to compare with what the rate allows, at 2^-40 (what zuv-feed and the
// provider use) there should be none. Then the tests' own speed on the bytes read.
//   zuv-host-tests-false-alarms [MIB_PER_MODE]   (default 4096)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/zuv.h"
#include "health/device_watch.h"
#include "health/host_tests.h"

namespace {

// One row group of the table: `name` is its printed label, `device` the string given to zuv_init,
// and the last two fields replace their namesakes in the device's configuration.
struct mode {
  const char* name;
  const char* device;
  uint8_t postprocess, n_lsbits;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const mode modes[] = {
      {"mode 0, n 4 (factory)", "emu:seed=101", 0, 4},
      {"mode 1, n 4", "emu:seed=102", 1, 4},
      {"mode 1, n 8", "emu:seed=103", 1, 8},
      {"mode 2, n 8", "emu:seed=104", 2, 8},
  };
  // One of these has to equal host_alpha_exponent: only the run at that exponent is timed, so
  // without it `seconds` would stay 0 and the speed line would divide by it.
  const int exponents[] = {16, 20, 24, 40};
  constexpr uint32_t chunk = 4u << 20;
  std::vector<uint8_t> buffer(chunk);
  std::printf("| configuration | symbols | bits credited | bytes | alpha | RCT cutoff | RCT failures | RCT allowed |"
              " APT cutoff | APT failures | APT allowed |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const mode& m : modes) {
    zuv_context context{};
    if (zuv_init(&context, ZUV_INTERFACE_SERIAL, m.device, 5000, 1760) != ZUV_OK) return 1;
    zuv_config config{};
    // Reads the current configuration first and changes two fields, so that the rest stays as the
    // device had it.
    zuv_cmd_get_config(&context, &config);
    config.postprocess = m.postprocess;
    config.n_lsbits = m.n_lsbits;
    if (zuv_cmd_set_config(&context, &config) != ZUV_OK ||
        zuv_cmd_start(&context, ZUV_START_CONTINUOUS, nullptr, 0) != ZUV_OK)
      return 1;
    // The view depends on the post-processing mode and the symbol width, so it is taken from the
    // configuration after both were changed.
    const zuv::health::symbol_view view = zuv::health::host_symbols(config, 0);
    // `tests`, `found` and `exponents` share one index. Every test sees the same bytes, so the
    // counts in a mode's rows differ by cutoff alone, not by sample.
    std::vector<zuv::health::host_tests> tests;
    std::vector<zuv::health::host_failures> found(std::size(exponents));
    for (const int e : exponents) tests.emplace_back(view, e);
    double seconds = 0;
    const uint64_t total = mib << 20;
    for (uint64_t done = 0; done < total; done += chunk) {
      if (zuv_read_continuous(&context, buffer.data(), chunk) != ZUV_OK) return 1;
      for (size_t i = 0; i < tests.size(); ++i) {
        // The clock runs around the test alone, so the time spent waiting for the device stays out
        // of the speed.
        const auto start = std::chrono::steady_clock::now();
        const auto f = tests[i].run(buffer.data(), buffer.size());
        if (exponents[i] == zuv::health::host_alpha_exponent) {
          seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        found[i].repetition += f.repetition;
        found[i].proportion += f.proportion;
      }
    }
    zuv_cmd_stop(&context);
    zuv_close(&context);
    // Expected failures are trials times alpha: symbols for the repetition test, windows for the
    // proportion test. With the default 4096 MiB and one-byte symbols there are 2^32 symbols, so
    // 2^-16 allows 65536 repetition failures and 2^-40 about 0.004.
    const double symbols = static_cast<double>(total) / view.bytes;
    const double windows = symbols / zuv::health::host_proportion_window;
    for (size_t i = 0; i < tests.size(); ++i) {
      const double alpha = std::ldexp(1.0, -exponents[i]);
      std::printf("| %s | %u byte(s) | %.2f | %llu | 2^-%d | %u | %llu | %.3g | %u | %llu | %.3g |\n", m.name,
                  view.bytes, view.bits, static_cast<unsigned long long>(total), exponents[i],
                  tests[i].cutoffs().repetition, static_cast<unsigned long long>(found[i].repetition),
                  symbols * alpha, tests[i].cutoffs().proportion,
                  static_cast<unsigned long long>(found[i].proportion), windows * alpha);
    }
    // Goes to stderr, so that stdout holds only the table. MB here is 10^6 bytes, while the amount
    // read is in MiB.
    std::fprintf(stderr, "%s: the tests at 2^-%d took %.3f s for %llu MiB (%.0f MB/s)\n", m.name,
                 zuv::health::host_alpha_exponent, seconds, static_cast<unsigned long long>(mib),
                 static_cast<double>(total) / seconds / 1e6);
  }
  return 0;
}
