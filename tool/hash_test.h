// The hash-test action: streams a file through the device's hash and prints the digest.
#pragma once

/// Runs the hash test over hash_test_file; false after printing its error line.
bool run_hash_test();
