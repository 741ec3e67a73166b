/*
 * Prints device records to stdout as aligned label and value lines. The four functions share one
 * gate, cli_state.verbose: when it is off they return before touching the record. They neither
 * change the record nor talk to the device, so the caller must have filled it first, as the query
 * actions do just before printing.
 */
#include "tool/reports.h"

#include <cinttypes>
#include <cstdio>

#include "tool/cli.h"

void print_status_report(const zuv_status* s) {
  if (!cli_state.verbose) return;
  std::printf(" Initialized:              %d\n", s->initialized);
  std::printf(" startup_test_in_progress: %d\n", s->startup_test_in_progress);
  std::printf(" voltage_low:              %d\n", s->voltage_low);
  std::printf(" voltage_high:             %d\n", s->voltage_high);
  std::printf(" voltage_undefined:        %d\n", s->voltage_undefined);
  std::printf(" bitcount:                 %d\n", s->bitcount);
  std::printf(" repetition_count:         %d\n", s->repetition_count);
  std::printf(" adaptive_proportion:      %d\n", s->adaptive_proportion);
  // The cast makes the argument an int, as %d requires, whatever the width of the field.
  std::printf(" ready_bytes:              %d\n", static_cast<int>(s->ready_bytes));
}

void print_info_report(const zuv_info* info) {
  if (!cli_state.verbose) return;
  // Versions show as at least four hex digits, zero-padded: 0x12 prints as 0x0012. The cast
  // supplies the unsigned int that %X expects.
  std::printf(" core version: 0x%04X\n", static_cast<unsigned>(info->core_version));
  std::printf(" FW version:   0x%04X\n", static_cast<unsigned>(info->fw_version));
  // The precision caps the read at 24 characters, so text that fills the field needs no
  // terminating null; shorter text ends at its null.
  std::printf(" Serial:       %.*s\n", 24, info->serial);
  std::printf(" HW info:      %.*s\n", 24, info->hw_info);
}

void print_config_report(const zuv_config* c) {
  if (!cli_state.verbose) return;
  std::printf(" postprocess:            %d\n", c->postprocess);
  // Rounded to two decimals, so 0.456 shows as 0.46 and small differences between levels can
  // vanish.
  std::printf(" inital_level:           %.02f\n", static_cast<double>(c->initial_level));
  std::printf(" startup_test:           %d\n", c->startup_test);
  std::printf(" auto_calibration:       %d\n", c->auto_calibration);
  std::printf(" repetition_count:       %d\n", c->repetition_count);
  std::printf(" adaptive_proportion:    %d\n", c->adaptive_proportion);
  std::printf(" bit_count:              %d\n", c->bit_count);
  std::printf(" generate_on_error:      %d\n", c->generate_on_error);
  std::printf(" n_lsbits:               %d\n", c->n_lsbits);
  std::printf(" hash_input_size:        %d\n", c->hash_input_size);
  std::printf(" block_size:             %d\n", c->block_size);
  std::printf(" autocalibration_target: %d\n", c->autocalibration_target);
}

void print_statistics_report(const zuv_statistics* s) {
  if (!cli_state.verbose) return;
  // PRIu64 expands to the right 64-bit format on each platform, where a fixed %lu or %llu could
  // mismatch.
  std::printf(" generated_bytes:              %" PRIu64 "\n", s->generated_bytes);
  std::printf(" repetition_count_failures:    %d\n", static_cast<int>(s->repetition_count_failures));
  std::printf(" adaptive_proportion_failures: %d\n", static_cast<int>(s->adaptive_proportion_failures));
  std::printf(" bitcount_failures:            %d\n", static_cast<int>(s->bitcount_failures));
  std::printf(" speed:                        %d\n", static_cast<int>(s->speed));
  std::printf(" sensif_average:               %d\n", s->sensif_average);
  std::printf(" ledctrl_level:                %.02f\n", static_cast<double>(s->ledctrl_level));
}
