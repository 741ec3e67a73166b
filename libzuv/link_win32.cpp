// The links on Windows: COM ports through overlapped Win32 I/O, TCP and UDP through Winsock. Every
// wait is bounded by the caller's deadline, as on POSIX.
// Winsock's headers come before windows.h, which would otherwise bring in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <string>

#include "device/zuv.h"
#include "libzuv/link.h"

namespace zuv {

namespace {

// Milliseconds left before the deadline, rounded up, for a wait that must not end early.
DWORD remaining_ms(link_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - link_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<DWORD>(left) + 1;
}

void count_read(link_counters& counters, size_t size) {
  ++counters.read_calls;
  if (size > counters.largest_read) counters.largest_read = size;
}

// A COM port opened for overlapped I/O. Each transfer is started and then waited for until the
// deadline; one that has not finished by then is cancelled, and what it moved still counts.
class serial_link final : public link {
 public:
  explicit serial_link(HANDLE port) : port_(port), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~serial_link() override {
    CancelIo(port_);
    CloseHandle(port_);
    if (event_ != nullptr) CloseHandle(event_);
  }
  serial_link(const serial_link&) = delete;
  serial_link& operator=(const serial_link&) = delete;

  bool ready() const { return event_ != nullptr; }

  int32_t write_all(const uint8_t* data, size_t size, link_clock::time_point deadline) override {
    while (size > 0) {
      const DWORD part = size > 65536 ? 65536 : static_cast<DWORD>(size);
      DWORD written = 0;
      const int32_t r = transfer(false, const_cast<uint8_t*>(data), part, deadline, written);
      data += written;
      size -= written;
      if (r != ZUV_OK) return r;
    }
    return ZUV_OK;
  }

  long read_some(uint8_t* buffer, size_t size, link_clock::time_point deadline) override {
    const DWORD wanted = size > 65536 ? 65536 : static_cast<DWORD>(size);
    for (;;) {
      DWORD got = 0;
      const int32_t r = transfer(true, buffer, wanted, deadline, got);
      if (got > 0) {
        count_read(counters_, size);
        return static_cast<long>(got);
      }
      if (r != ZUV_OK) return r;
      if (link_clock::now() >= deadline) return ZUV_ERR_TIMEOUT;
    }
  }

  link_counters counters() const override { return counters_; }

 private:
  // One read or write of up to `size` bytes: ZUV_OK (with `moved` possibly 0), ZUV_ERR_TIMEOUT or
  // ZUV_ERR_LINK. `moved` holds the bytes transferred in every case.
  int32_t transfer(bool reading, uint8_t* data, DWORD size, link_clock::time_point deadline, DWORD& moved) {
    moved = 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    ResetEvent(event_);
    const BOOL done = reading ? ReadFile(port_, data, size, nullptr, &overlapped)
                              : WriteFile(port_, data, size, nullptr, &overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) return ZUV_ERR_LINK;
    int32_t result = ZUV_OK;
    if (!done && WaitForSingleObject(event_, remaining_ms(deadline)) != WAIT_OBJECT_0) {
      CancelIoEx(port_, &overlapped);
      result = ZUV_ERR_TIMEOUT;
    }
    // Waits for the transfer to end (at once after a cancel) and learns what it moved.
    if (!GetOverlappedResult(port_, &overlapped, &moved, TRUE)) {
      if (GetLastError() != ERROR_OPERATION_ABORTED) return ZUV_ERR_LINK;
    }
    return result;
  }

  HANDLE port_;
  HANDLE event_;
  link_counters counters_;
};

bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Waits until `s` can be read (or written) or has failed, before the deadline: 0, or a result.
int32_t wait_for(SOCKET s, bool writing, link_clock::time_point deadline) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  const DWORD ms = remaining_ms(deadline);
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
  const int n = select(0, writing ? nullptr : &ready, writing ? &ready : nullptr, &failed, &wait);
  if (n == 0) return ZUV_ERR_TIMEOUT;
  if (n < 0) return ZUV_ERR_LINK;
  return ZUV_OK;  // a failure shows in the next send or receive
}

class socket_link final : public link {
 public:
  socket_link(SOCKET s, bool datagrams) : socket_(s), datagrams_(datagrams) {}
  ~socket_link() override { closesocket(socket_); }
  socket_link(const socket_link&) = delete;
  socket_link& operator=(const socket_link&) = delete;

  int32_t write_all(const uint8_t* data, size_t size, link_clock::time_point deadline) override {
    while (size > 0) {
      const int part = size > (1 << 20) ? (1 << 20) : static_cast<int>(size);
      const int n = send(socket_, reinterpret_cast<const char*>(data), part, 0);
      if (n > 0) {
        if (datagrams_) return n == part ? ZUV_OK : ZUV_ERR_LINK;  // a datagram goes whole or not at all
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      const int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK) return failure(error);
      if (const int32_t r = wait_for(socket_, true, deadline); r != ZUV_OK) return r;
    }
    return ZUV_OK;
  }

  long read_some(uint8_t* buffer, size_t size, link_clock::time_point deadline) override {
    const int wanted = size > (1 << 30) ? (1 << 30) : static_cast<int>(size);
    for (;;) {
      const int n = recv(socket_, reinterpret_cast<char*>(buffer), wanted, 0);
      if (n > 0) {
        count_read(counters_, size);
        return n;
      }
      if (n == 0 && !datagrams_) return ZUV_ERR_LINK;  // the other side closed the connection
      if (n < 0) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return failure(error);
      }
      if (const int32_t r = wait_for(socket_, false, deadline); r != ZUV_OK) return r;
    }
  }

  link_counters counters() const override { return counters_; }
  bool datagrams() const override { return datagrams_; }

 private:
  // A connected UDP socket learns of an unreachable port from the ICMP answer: Windows says
  // "reset", wine "refused"; either means nothing listens at the device's port.
  int32_t failure(int error) const {
    if (datagrams_ && (error == WSAECONNRESET || error == WSAECONNREFUSED)) return ZUV_ERR_REFUSED;
    return ZUV_ERR_LINK;
  }

  SOCKET socket_;
  bool datagrams_;
  link_counters counters_;
};

int32_t socket_open_failure(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return ZUV_ERR_REFUSED;
    case WSAEACCES:
      return ZUV_ERR_PERMISSION;
    case WSAETIMEDOUT:
      return ZUV_ERR_TIMEOUT;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEADDRNOTAVAIL:
      return ZUV_ERR_NO_SUCH_DEVICE;
    default:
      return ZUV_ERR_CANNOT_OPEN;
  }
}

bool make_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// The addresses of HOST:PORT for sockets of `type`; null when the name does not resolve.
addrinfo* resolve(const std::string& host, uint16_t port, int type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) return nullptr;
  return addresses;
}

// Raw 8N1 at 115200 baud: no parity, no flow control of either kind, no byte replaced or dropped.
bool make_raw(HANDLE port) {
  DCB line{};
  line.DCBlength = sizeof line;
  if (!GetCommState(port, &line)) return false;
  line.BaudRate = CBR_115200;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  line.fBinary = TRUE;
  line.fParity = FALSE;
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  line.fDsrSensitivity = FALSE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fErrorChar = FALSE;
  line.fNull = FALSE;
  line.fRtsControl = RTS_CONTROL_ENABLE;
  line.fAbortOnError = FALSE;
  if (!SetCommState(port, &line)) return false;
  // A read ends 1 ms after the bytes stop coming, once at least one has come; how long to wait
  // for the first is bounded by the deadline, not by the port. (A read that is told to return on
  // its first byte with a total timeout waits that whole timeout under wine.)
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  if (!SetCommTimeouts(port, &timeouts)) return false;
  return PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR) != 0;
}

}  // namespace

int32_t open_serial_link(const std::string& path, std::unique_ptr<link>& opened) {
  // "COM5" names the port \\.\COM5, the only form that also reaches COM10 and above.
  const std::string name = path.rfind("\\\\", 0) == 0 ? path : "\\\\.\\" + path;
  // No sharing: while this host holds the port, nobody else can open it.
  const HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_NETPATH:
        return ZUV_ERR_NO_SUCH_DEVICE;
      case ERROR_ACCESS_DENIED:  // also what Windows answers while another program holds the port
        return ZUV_ERR_PERMISSION;
      default:
        return ZUV_ERR_CANNOT_OPEN;
    }
  }
  // A name that opens but is no serial port (a file, NUL): the port's settings cannot be read.
  DCB line{};
  line.DCBlength = sizeof line;
  if (GetFileType(port) != FILE_TYPE_CHAR || !GetCommState(port, &line)) {
    CloseHandle(port);
    return ZUV_ERR_NOT_A_DEVICE;
  }
  if (!make_raw(port)) {
    CloseHandle(port);
    return ZUV_ERR_CANNOT_OPEN;
  }
  auto serial = std::make_unique<serial_link>(port);
  if (!serial->ready()) return ZUV_ERR_CANNOT_OPEN;
  opened = std::move(serial);
  return ZUV_OK;
}

int32_t open_tcp_link(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                      std::unique_ptr<link>& opened) {
  if (!winsock_started()) return ZUV_ERR_CANNOT_OPEN;
  addrinfo* addresses = resolve(host, port, SOCK_STREAM);
  if (addresses == nullptr) return ZUV_ERR_NO_SUCH_DEVICE;
  const link_clock::time_point deadline = link_clock::now() + timeout;
  int32_t result = ZUV_ERR_CANNOT_OPEN;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    int error = 0;
    if (!make_nonblocking(s)) {
      error = WSAGetLastError();
    } else if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        // A connection that fails shows as an exception; one that is made, as writable.
        error = wait_for(s, true, deadline) == ZUV_ERR_TIMEOUT ? WSAETIMEDOUT : 0;
        if (error == 0) {
          int length = sizeof error;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        }
      }
    }
    if (error == 0) {
      const BOOL on = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      opened = std::make_unique<socket_link>(s, false);
      result = ZUV_OK;
      break;
    }
    closesocket(s);
    result = socket_open_failure(error);
  }
  freeaddrinfo(addresses);
  return result;
}

int32_t open_udp_link(const std::string& host, uint16_t port, std::unique_ptr<link>& opened) {
  if (!winsock_started()) return ZUV_ERR_CANNOT_OPEN;
  addrinfo* addresses = resolve(host, port, SOCK_DGRAM);
  if (addresses == nullptr) return ZUV_ERR_NO_SUCH_DEVICE;
  int32_t result = ZUV_ERR_CANNOT_OPEN;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    // Connected, so that only datagrams from the device's address and port are taken.
    if (make_nonblocking(s) && connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      opened = std::make_unique<socket_link>(s, true);
      result = ZUV_OK;
      break;
    }
    result = socket_open_failure(WSAGetLastError());
    closesocket(s);
  }
  freeaddrinfo(addresses);
  return result;
}

}  // namespace zuv
