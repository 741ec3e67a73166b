/*
 * Turns console control events into a stop flag plus an event that cuts waits short, and opens the
 * channel through which output bytes are written. The console handler sets the flag and then the
 * event, so a thread woken by the event already reads the flag as true. install_signal_handlers()
 * has to run first for waits to be cut short: without its events, wait_for_stop_request() returns
 * at once and pause_for() sleeps its full time.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "feed/platform.h"

namespace zuv::feed {

namespace {

std::atomic<bool> stop_flag{false};
// Set when a stop is asked for, so that a wait ends at once.
HANDLE stop_event = nullptr;
// Set by release_stop_wait().
HANDLE release_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_flag = true;
      if (stop_event != nullptr) SetEvent(stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

class handle_output final : public output_channel {
 public:
  handle_output(HANDLE handle, bool owned) : handle_(handle), owned_(owned) {}
  ~handle_output() override {
    if (owned_) CloseHandle(handle_);
  }
  handle_output(const handle_output&) = delete;
  handle_output& operator=(const handle_output&) = delete;

  write_result write_all(const uint8_t* data, size_t size) override {
    while (size > 0) {
      DWORD written = 0;
      // WriteFile takes a 32-bit count, so 3 GiB goes out as three writes of 1 GiB. Without the
      // bound, a size of exactly 4 GiB would be cast to 0 and the loop would not advance.
      const DWORD part = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
      if (!WriteFile(handle_, data, part, &written, nullptr)) {
        const DWORD error = GetLastError();
        // Both errors mean that the reading end of a pipe is gone, which callers treat apart from
        // a real write failure.
        return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? write_result::reader_gone
                                                                    : write_result::failed;
      }
      data += written;
      size -= written;
    }
    return write_result::written;
  }

 private:
  HANDLE handle_;
  bool owned_;
};

}  // namespace

void install_signal_handlers() {
  // Both events are manual-reset: once set they stay set, so one stop ends the present wait and
  // later ones too. They exist before the handler is registered, and a second call keeps them.
  if (stop_event == nullptr) stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (release_event == nullptr) release_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

signal_requests take_signal_requests() {
  signal_requests requests;
  requests.stop = stop_flag.load();
  return requests;
}

bool stop_requested() { return stop_flag.load(); }

void wait_for_stop_request() {
  if (stop_event == nullptr || release_event == nullptr) return;
  const HANDLE events[2] = {stop_event, release_event};
  // Either event ends the wait, so the caller has to ask stop_requested() to learn whether it was
  // a stop or a release.
  WaitForMultipleObjects(2, events, FALSE, INFINITE);
}

void release_stop_wait() {
  if (release_event != nullptr) SetEvent(release_event);
}

// The console's events come in a thread of their own: nothing to keep from the others.
void keep_signals_from_this_thread() {}

void pause_for(std::chrono::milliseconds duration) {
  // A negative duration must not reach the cast below: -1 would become INFINITE.
  if (stop_flag || duration.count() <= 0) return;
  if (stop_event != nullptr) {
    WaitForSingleObject(stop_event, static_cast<DWORD>(duration.count()));
  } else {
    Sleep(static_cast<DWORD>(duration.count()));
  }
}

std::unique_ptr<output_channel> open_output(const std::string& path, std::string& error) {
  if (path == "-") {
    // Random bytes are no text: no "\n" may become "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    // Later writes go straight to the handle, past stdio's buffer, so what stdio still holds has
    // to go out first.
    std::fflush(stdout);
    // The standard handle belongs to the process, so the channel must not close it.
    return std::make_unique<handle_output>(GetStdHandle(STD_OUTPUT_HANDLE), false);
  }
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot open it (Windows error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  // OPEN_ALWAYS keeps an existing file's contents. The file pointer is still at 0 here, so
  // SetEndOfFile cuts a disk file to nothing; pipes and devices have no length to cut.
  if (GetFileType(handle) == FILE_TYPE_DISK && !SetEndOfFile(handle)) {
    // The error code is read before CloseHandle, which could overwrite it.
    error = "cannot empty it (Windows error " + std::to_string(GetLastError()) + ")";
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<handle_output>(handle, true);
}

std::unique_ptr<entropy_pool> open_entropy_pool(std::string& error) {
  error = "the kernel's entropy pool is fed on Linux only";
  return nullptr;
}

}  // namespace zuv::feed
