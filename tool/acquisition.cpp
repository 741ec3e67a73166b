#include "tool/acquisition.h"

#include <cstdio>

#include "tool/cli.h"
#include "tool/failure.h"
#include "tool/output_file.h"
#include "tool/read_buffer.h"

namespace {

// Owns a buffer from allocate_read_buffer.
class read_buffer {
 public:
  explicit read_buffer(int32_t size)
      : size_(size > 0 ? static_cast<size_t>(size) : 0), data_(size_ > 0 ? allocate_read_buffer(size_) : nullptr) {}
  ~read_buffer() { release_read_buffer(data_, size_); }
  read_buffer(const read_buffer&) = delete;
  read_buffer& operator=(const read_buffer&) = delete;
  uint8_t* get() const { return data_; }

 private:
  size_t size_;
  uint8_t* data_;
};

// A one-shot request carries at most 65535 bytes, so a larger read is made of successive
// requests into consecutive parts of the buffer: every byte comes from the device.
int32_t read_one_shot(uint8_t* buffer, int32_t size) {
  for (int32_t done = 0; done < size;) {
    const int32_t part = size - done < max_one_shot_size ? size - done : max_one_shot_size;
    const int32_t r =
        zuv_cmd_start(&cli_state.context, ZUV_START_ONE_SHOT, buffer + done, static_cast<uint16_t>(part));
    if (r != 0) return r;
    done += part;
  }
  return 0;
}

// Writes the whole buffer to the output file; false after the error line when it cannot be opened,
// written or closed (the file then keeps what it held, see output_file.h).
bool write_output_file(const uint8_t* buffer, int32_t size) {
  const char* path = cli_state.out_file;
  switch (write_output(path, buffer, static_cast<size_t>(size), cli_state.append != 0)) {
    case output_result::cannot_open:
      return action_failed_on_file("ERROR: opening file %s\n", path);
    case output_result::cannot_write:
      return action_failed_on_file("ERROR: writing file %s\n", path);
    case output_result::written:
      break;
  }
  if (cli_state.verbose) std::printf("%d bytes of data written to file %s\n", static_cast<int>(size), path);
  return true;
}

}  // namespace

bool start_continuous_mode() {
  const int32_t r = zuv_cmd_start(&cli_state.context, ZUV_START_CONTINUOUS, nullptr, 0);
  if (r != 0) return action_failed("ERROR: Start continuous mode, return=%d\n", r);
  if (cli_state.verbose) std::printf("Continuous mode started!\n");
  return true;
}

bool read_random_data() {
  const int32_t size = cli_state.read_size;
  if (cli_state.verbose) std::printf("Read %d bytes\n", static_cast<int>(size));
  const read_buffer buffer(size);
  if (buffer.get() == nullptr) return action_failed("ERROR: buffer allocation, size=%d\n", size);

  const int32_t r = cli_state.start || cli_state.continuous_mode
                        ? zuv_read_continuous(&cli_state.context, buffer.get(), static_cast<uint32_t>(size))
                        : read_one_shot(buffer.get(), size);
  if (r != 0) return action_failed("ERROR: Reading data, return=%d\n", r);

  if (cli_state.out_file != nullptr && !write_output_file(buffer.get(), size)) return false;
  if (cli_state.verbose) std::printf("Data= %02x ... %02x\n", buffer.get()[0], buffer.get()[size - 1]);
  return true;
}

bool stop_continuous_mode() {
  const int32_t r = zuv_cmd_stop(&cli_state.context);
  if (r != 0) return action_failed("ERROR: Stop continuous mode, return=%d\n", r);
  if (cli_state.verbose) std::printf("Continuous mode STOP!\n");
  return true;
}

bool reset_device() {
  const int32_t r = zuv_cmd_reset(&cli_state.context);
  if (r != 0) return action_failed("ERROR: reset, return=%d\n", r);
  if (cli_state.verbose) std::printf("Reset done!\n");
  return true;
}
