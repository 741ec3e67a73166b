/*
 * Runs the device queries, with cli_state as the shared store: the context goes in, and the record
 * read from the device lands there and is then reported. A nonzero return ends the action before
 * its report, so a record from a failed read is not printed. The configuration query can go on to
 * change and write back what it read.
 */
#include "tool/queries.h"

#include <cstdio>

#include "tool/cli.h"
#include "tool/config_change.h"
#include "tool/failure.h"
#include "tool/reports.h"

namespace {

// The reports check verbose too; without the same test here, a quiet run would print bare
// headings.
void print_header(const char* header) {
  if (cli_state.verbose) std::fputs(header, stdout);
}

}  // namespace

bool query_status() {
  const int32_t r = zuv_cmd_get_status(&cli_state.context, &cli_state.status);
  if (r != 0) return action_failed("ERROR: Reading QRNG status, return=%d\n", r);
  print_header("\n## QRNG STATUS:\n");
  print_status_report(&cli_state.status);
  return true;
}

bool query_info() {
  const int32_t r = zuv_cmd_get_info(&cli_state.context, &cli_state.info);
  if (r != 0) return action_failed("ERROR: Reading QRNG info, return=%d\n", r);
  print_header("\n## QRNG INFO:\n");
  print_info_report(&cli_state.info);
  return true;
}

bool query_and_change_config() {
  int32_t r = zuv_cmd_get_config(&cli_state.context, &cli_state.config);
  if (r != 0) return action_failed("ERROR: Reading QRNG config, return=%d\n", r);
  print_header("\n## QRNG CONFIGURATION:\n");
  print_config_report(&cli_state.config);
  // A zero mask means no change was asked for, so nothing is written to the device.
  if (cli_state.config_change_mask == 0) return true;

  apply_pending_config(cli_state.config, cli_state.pending_config, cli_state.config_change_mask);
  r = zuv_cmd_set_config(&cli_state.context, &cli_state.config);
  if (r != 0) return action_failed("ERROR: Setting QRNG config, return=%d\n", r);
  print_header("\n## NEW QRNG CONFIGURATION:\n");
  // Shows the record passed to the set command; the device is not read again.
  print_config_report(&cli_state.config);
  return true;
}

bool query_statistics() {
  const int32_t r = zuv_cmd_get_statistics(&cli_state.context, &cli_state.statistics);
  if (r != 0) return action_failed("ERROR: Reading QRNG statistics, return=%d\n", r);
  print_header("\n## QRNG STATISTICS:\n");
  print_statistics_report(&cli_state.statistics);
  return true;
}
