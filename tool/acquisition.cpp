#include "tool/acquisition.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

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

// Writes the pieces of a read to a file replacement on a thread of its own, so that the device
// fills the next piece meanwhile. One piece at a time: submit() waits until the piece before is
// written, so a caller alternating between two buffers never fills the one being written. Without
// a thread to be had, submit() writes the piece itself.
class piece_writer {
 public:
  explicit piece_writer(file_replacement* file) : file_(file) {
    if (file_ == nullptr) return;
    try {
      thread_ = std::thread(&piece_writer::serve, this);
    } catch (const std::system_error&) {
    }
  }
  ~piece_writer() { finish(); }
  piece_writer(const piece_writer&) = delete;
  piece_writer& operator=(const piece_writer&) = delete;

  /// Hands over `size` bytes that stay untouched until the next submit() or finish() returns.
  void submit(const uint8_t* data, size_t size) {
    if (file_ == nullptr) return;
    if (!thread_.joinable()) {
      file_->write(data, size);
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return piece_ == nullptr; });
    piece_ = data;
    piece_size_ = size;
    changed_.notify_all();
  }

  /// Returns once every piece handed over is written and the thread has ended.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || piece_ != nullptr; });
      if (piece_ == nullptr) return;  // told to quit, nothing left to write
      lock.unlock();
      file_->write(piece_, piece_size_);
      lock.lock();
      piece_ = nullptr;
      changed_.notify_all();
    }
  }

  file_replacement* file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* piece_ = nullptr;
  size_t piece_size_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

// A one-shot request carries at most 65535 bytes, so a larger read is made of successive
// requests into consecutive parts of the buffer: every byte comes from the device.
int32_t read_one_shot(uint8_t* buffer, int32_t size) {
  for (int32_t done = 0; done < size;) {
    const int32_t part = size - done < max_one_shot_size ? size - done : max_one_shot_size;
    const int32_t r = zuv_cmd_start(&cli_state.context, 1, buffer + done, static_cast<uint16_t>(part));
    if (r != 0) return r;
    done += part;
  }
  return 0;
}

// The next `size` bytes from the device, in continuous mode or by one-shot requests.
int32_t read_device(uint8_t* buffer, int32_t size) {
  return cli_state.start || cli_state.continuous_mode
             ? zuv_read_continuous(&cli_state.context, buffer, static_cast<uint32_t>(size))
             : read_one_shot(buffer, size);
}

// The lines after a read whose bytes all reached the file (if any): which file, and the summary.
bool report_read(uint8_t first, uint8_t last, int32_t size) {
  if (cli_state.verbose && cli_state.out_file != nullptr) {
    std::printf("%d bytes of data written to file %s\n", static_cast<int>(size), cli_state.out_file);
  }
  if (cli_state.verbose) std::printf("Data= %02x ... %02x\n", first, last);
  return true;
}

// The error line of an output file that could not be opened or written; true when it was written.
bool output_written(output_result result) {
  switch (result) {
    case output_result::cannot_open:
      return action_failed_on_file("ERROR: opening file %s\n", cli_state.out_file);
    case output_result::cannot_write:
      return action_failed_on_file("ERROR: writing file %s\n", cli_state.out_file);
    case output_result::written:
      break;
  }
  return true;
}

// Reads the whole size into one buffer, then writes it: for appending, and for paths that are
// written in place (devices, FIFOs), which must see nothing of a read that fails.
bool read_whole(int32_t size) {
  const read_buffer buffer(size);
  if (buffer.get() == nullptr) return action_failed("ERROR: buffer allocation, size=%d\n", size);
  const int32_t r = read_device(buffer.get(), size);
  if (r != 0) return action_failed("ERROR: Reading data, return=%d\n", r);
  if (cli_state.out_file != nullptr &&
      !output_written(write_output(cli_state.out_file, buffer.get(), static_cast<size_t>(size),
                                   cli_state.append != 0))) {
    return false;
  }
  return report_read(buffer.get()[0], buffer.get()[size - 1], size);
}

// Reads piece by piece into two buffers in turn, each piece written to `file` (when there is one)
// while the next is read, so memory stays bounded whatever the size and the file's writes overlap
// the device's work. A failed write does not stop the read: as with a whole read, a failing read
// is what is reported first.
bool read_in_pieces(int32_t size, file_replacement* file) {
  const int32_t piece_size = size < read_piece_size ? size : read_piece_size;
  const read_buffer first_buffer(piece_size);
  const read_buffer second_buffer(size > piece_size ? piece_size : 0);
  if (first_buffer.get() == nullptr || (size > piece_size && second_buffer.get() == nullptr)) {
    return action_failed("ERROR: buffer allocation, size=%d\n", size);
  }
  uint8_t* const buffers[2] = {first_buffer.get(), second_buffer.get()};
  uint8_t first = 0, last = 0;
  int32_t r = 0;
  {
    piece_writer writer(file);
    for (int32_t done = 0, turn = 0; done < size; turn ^= 1) {
      const int32_t part = size - done < piece_size ? size - done : piece_size;
      uint8_t* const piece = buffers[turn];
      r = read_device(piece, part);
      if (r != 0) break;
      if (done == 0) first = piece[0];
      last = piece[part - 1];
      writer.submit(piece, static_cast<size_t>(part));
      done += part;
    }
  }
  if (r != 0) {
    if (file != nullptr) file->abandon();
    return action_failed("ERROR: Reading data, return=%d\n", r);
  }
  if (file != nullptr && !output_written(file->commit())) return false;
  return report_read(first, last, size);
}

}  // namespace

bool start_continuous_mode() {
  const int32_t r = zuv_cmd_start(&cli_state.context, 0, nullptr, 0);
  if (r != 0) return action_failed("ERROR: Start continuous mode, return=%d\n", r);
  if (cli_state.verbose) std::printf("Continuous mode started!\n");
  return true;
}

bool read_random_data() {
  const int32_t size = cli_state.read_size;
  if (cli_state.verbose) std::printf("Read %d bytes\n", static_cast<int>(size));
  if (size <= 0) return action_failed("ERROR: buffer allocation, size=%d\n", size);
  if (cli_state.out_file == nullptr) return read_in_pieces(size, nullptr);
  // A replaced regular file takes the bytes as they come, in a temporary file beside it that
  // becomes the file only once all are read and written.
  file_replacement file;
  if (cli_state.append == 0 && file.open(cli_state.out_file)) return read_in_pieces(size, &file);
  return read_whole(size);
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
