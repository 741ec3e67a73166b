/*
 * Runs the program from arguments to exit status. The parsed settings choose the two streams, then
 * a loop reads a chunk, has the converter turn it into symbols and writes them, until the input
 * ends or the converter is done. The input is opened before the output, because the check that
 * they differ needs an open input and must come before the output is emptied. Failures go to
 * standard error, so they never mix with symbols on standard output.
 */
#include "symbols/symbols.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "symbols/binary_stdio.h"
#include "symbols/file_identity.h"
#include "symbols/symbol_converter.h"
#include "symbols/symbols_settings.h"

namespace zuv::symbols {

namespace {

// Input read per round; each input byte gives at most 8 symbols.
constexpr size_t input_chunk = size_t{1} << 20;

// A stream opened by path, or standard input or output for "-", closed when done with.
class stream {
 public:
  stream(const std::string& path, bool writing) : standard_(path == "-") {
    if (standard_) {
      file_ = writing ? stdout : stdin;
      set_binary(file_);
    } else {
      file_ = std::fopen(path.c_str(), writing ? "wb" : "rb");
    }
  }
  // Covers the early returns of run_symbols; a failure to close goes unnoticed here, which is why
  // the output is closed with close() on the normal path.
  ~stream() {
    if (file_ != nullptr && !standard_) std::fclose(file_);
  }
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  FILE* get() const { return file_; }
  /// Closes a file opened by path, or flushes standard output; false when that failed.
  bool close() {
    // file_ is cleared first, so the destructor does not close the same file a second time. After
    // this get() returns null, and close() must not be called again.
    FILE* file = file_;
    file_ = nullptr;
    return standard_ ? std::fflush(file) == 0 : std::fclose(file) == 0;
  }

 private:
  bool standard_;
  FILE* file_ = nullptr;
};

std::string name_of(const std::string& path, const char* standard) { return path == "-" ? standard : path; }

int fail(const std::string& message) {
  std::fprintf(stderr, "zuv-symbols: %s\n", message.c_str());
  return 1;
}

}  // namespace

int run_symbols(int argc, char** argv) {
  symbols_settings settings;
  std::string error;
  switch (parse_symbols_arguments(argc, argv, settings, error)) {
    case command::help:
      print_symbols_usage(stdout);
      return 0;
    case command::version:
      std::printf("zuv-symbols %s\n", ZUV_VERSION_TEXT);
      return 0;
    case command::usage_error:
      std::fprintf(stderr, "zuv-symbols: %s\n", error.c_str());
      print_symbols_usage(stderr);
      return 2;
    case command::run:
      break;
  }
  const std::string input_name = name_of(settings.input, "standard input");
  const std::string output_name = name_of(settings.output, "standard output");
  stream input(settings.input, false);
  if (input.get() == nullptr) return fail("cannot open " + input_name + ": " + std::strerror(errno));
  // Opening the output empties it: not when it is the input, also through a link or standard input.
  if (settings.output != "-" && same_file(input.get(), settings.output)) {
    return fail(output_name + " is the input " + input_name + ": writing it would destroy what is read");
  }
  stream output(settings.output, true);
  if (output.get() == nullptr)
    return fail("cannot open " + output_name + " for writing: " + std::strerror(errno));

  symbol_converter converter(settings.conversion);
  // The output buffer is sized for n = 1, the narrowest symbol, where 1 MiB of input becomes 8 MiB
  // of symbols.
  std::vector<uint8_t> in(input_chunk), out(8 * input_chunk);
  // With a limit of 0 the converter is done at once: nothing is read and the output stays empty.
  while (!converter.done()) {
    const size_t got = std::fread(in.data(), 1, in.size(), input.get());
    const size_t symbols = converter.convert(in.data(), got, out.data());
    if (symbols > 0 && std::fwrite(out.data(), 1, symbols, output.get()) != symbols) {
      return fail("cannot write " + output_name + ": " + std::strerror(errno));
    }
    // A short read means the end or an error, and ferror tells which. Either way the bytes that
    // did arrive have already been converted and written.
    if (got < in.size()) {
      if (std::ferror(input.get())) return fail("cannot read " + input_name + ": " + std::strerror(errno));
      break;  // the end of the input
    }
  }
  converter.finish();
  // Buffered symbols may reach the disk only now, so a full disk can first show here. The
  // converter's error is reported after this, and the symbols before a bad sample stay in the
  // output.
  if (!output.close()) return fail("cannot write " + output_name + ": " + std::strerror(errno));
  if (!converter.error().empty()) return fail(input_name + ": " + converter.error());
  if (settings.verbose) {
    std::fprintf(stderr, "zuv-symbols: %" PRIu64 " symbols of %u bits written to %s\n", converter.written(),
                 settings.conversion.n, output_name.c_str());
  }
  return 0;
}

}  // namespace zuv::symbols
