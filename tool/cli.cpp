#include "tool/cli.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "selftest/runner.h"
#include "tool/acquisition.h"
#include "tool/config_change.h"
#include "tool/firmware_update.h"
#include "tool/hash_test.h"
#include "tool/queries.h"

cli_record cli_state;

namespace {

constexpr const char* banner =
    "#### ZUV command-line tool ####\n"
    "#### zuv-cli, free software provided as is, without warranty ####\n";

// Options that set a flag.
struct flag_option {
  char code;
  int32_t cli_record::*flag;
};
constexpr flag_option flag_options[] = {
    {'s', &cli_record::get_status}, {'f', &cli_record::get_info},
    {'g', &cli_record::get_config}, {'t', &cli_record::get_statistics},
    {'z', &cli_record::start},      {'c', &cli_record::continuous_mode},
    {'u', &cli_record::stop},       {'a', &cli_record::append},
    {'x', &cli_record::reset},      {'v', &cli_record::verbose},
    {'k', &cli_record::test},
};

// Options whose argument is a path or name, kept as the command-line word itself.
struct text_option {
  char code;
  const char* cli_record::*text;
};
constexpr text_option text_options[] = {
    {'d', &cli_record::device},
    {'o', &cli_record::out_file},
    {'w', &cli_record::hash_test_file},
    {'U', &cli_record::update_file},
};

// Options whose argument is converted to an integer setting.
struct number_option {
  char code;
  int32_t cli_record::*number;
};
constexpr number_option number_options[] = {
    {'m', &cli_record::timeout},
    {'y', &cli_record::max_read_size},
    {'r', &cli_record::read_size},
};

enum class option_outcome { next, usage, invalid_interface };

option_outcome apply_interface(const char* name) {
  if (std::strncmp(name, "serial", 7) == 0) {
    cli_state.interface = ZUV_INTERFACE_SERIAL;
  } else if (std::strncmp(name, "tcpudp", 7) == 0) {
    cli_state.interface = ZUV_INTERFACE_TCPUDP;
  } else {
    std::printf("Invalid interface name %s, use: serial | tcpudp\n", name);
    return option_outcome::invalid_interface;
  }
  return option_outcome::next;
}

option_outcome apply_option(char code, const char* argument) {
  for (const flag_option& option : flag_options) {
    if (option.code == code) {
      cli_state.*option.flag = 1;
      return option_outcome::next;
    }
  }
  // A text option at the end of the command line has no argument: its field becomes none.
  for (const text_option& option : text_options) {
    if (option.code == code) {
      cli_state.*option.text = argument;
      return option_outcome::next;
    }
  }
  // The other options need their argument; without one the command line is answered with the
  // usage listing, as any option the tool cannot take.
  if (argument == nullptr) return option_outcome::usage;
  if (code == 'i') return apply_interface(argument);
  for (const number_option& option : number_options) {
    if (option.code == code) {
      cli_state.*option.number = std::atoi(argument);
      return option_outcome::next;
    }
  }
  if (store_config_option(code, argument, cli_state.pending_config, cli_state.config_change_mask)) {
    return option_outcome::next;
  }
  return option_outcome::usage;
}

void print_usage(const char* program) {
  std::printf("Usage: %s [OPTION]...\n", program != nullptr ? program : "zuv-cli");
  std::printf("zuv library Command line interface, options:\n\n");
  std::fflush(stdout);
  option_print_usage(option_table, option_count, stdout);
}

bool run_self_test_action() {
  run_self_test(&cli_state.context);
  return true;
}

// The actions in the order they always run, whatever the order of the options.
struct action_step {
  bool (*selected)();
  bool (*run)();
};
constexpr action_step action_steps[] = {
    {[] { return cli_state.get_status != 0; }, query_status},
    {[] { return cli_state.get_info != 0; }, query_info},
    {[] { return cli_state.get_config != 0 || cli_state.config_change_mask != 0; },
     query_and_change_config},
    {[] { return cli_state.get_statistics != 0; }, query_statistics},
    {[] { return cli_state.start != 0; }, start_continuous_mode},
    {[] { return cli_state.read_size != 0; }, read_random_data},
    {[] { return cli_state.stop != 0; }, stop_continuous_mode},
    {[] { return cli_state.reset != 0; }, reset_device},
    {[] { return cli_state.hash_test_file != nullptr; }, run_hash_test},
    {[] { return cli_state.update_file != nullptr; }, run_firmware_update},
    {[] { return cli_state.test != 0; }, run_self_test_action},
};

// A reader of standard output that goes away, or a file size limit, must not kill the tool in the
// middle of a device operation such as a firmware update: the write fails instead, and a failed
// write of the output file is reported as such.
void ignore_write_signals() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace

int run_cli(int argc, char** argv) {
  ignore_write_signals();
  std::fputs(banner, stdout);
  cli_state = cli_record{};
  cli_state.timeout = 500;
  cli_state.max_read_size = 1760;
  cli_state.interface = ZUV_INTERFACE_SERIAL;

  option_scanner scanner;
  option_scanner_init(&scanner, option_table, option_count, argc, argv);
  while (option_scanner_next(&scanner)) {
    const char code = static_cast<char>(option_scanner_code(&scanner));
    switch (apply_option(code, option_scanner_argument(&scanner))) {
      case option_outcome::next:
        break;
      case option_outcome::usage:
        print_usage(argc > 0 ? argv[0] : nullptr);
        std::fflush(stdout);
        return 0;
      case option_outcome::invalid_interface:
        std::fflush(stdout);
        return 1;
    }
  }

  if (cli_state.device == nullptr) {
    std::printf("Must provide a device name with -d|--device!\n");
    std::fflush(stdout);
    return 1;
  }
  if (cli_state.verbose) std::printf("\nInitialize ZUV\n");
  const int32_t r = zuv_init(&cli_state.context, cli_state.interface, cli_state.device,
                             cli_state.timeout, cli_state.max_read_size);
  if (r != 0) {
    std::printf("ERROR: initializing QRNG device %s, return=%d\n", cli_state.device, static_cast<int>(r));
    std::fflush(stdout);
    return 1;
  }

  int status = 0;
  for (const action_step& step : action_steps) {
    if (step.selected() && !step.run()) {
      status = 1;
      break;
    }
  }
  zuv_close(&cli_state.context);
  std::fflush(stdout);
  return status;
}
