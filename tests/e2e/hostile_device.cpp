/*
 * Plays the device end of the link from one thread. The loop in serve() polls one descriptor at a
 * time and feeds what it reads to the frame decoder, whose callback either passes the request to a
 * real device_server over an emulated device or, for the target operation, to misbehave(). Both
 * only queue bytes or arm a repeating output; keep_flooding() tops the queues up on each round and
 * serve() then writes them. The constructor completes the state and the tool's arguments before it
 * starts the thread, and from then on only the two atomics, seen_ and stop_, are shared until the
 * destructor has joined it.
 */
#include "tests/e2e/hostile_device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <stdexcept>

#include "daemon/device_server.h"
#include "emulated/emulated_device.h"
#include "protocol/crc32c.h"

namespace {

using clock_type = std::chrono::steady_clock;
using zuv::frame_type;
using zuv::wire_op;

constexpr size_t stream_backlog = 1 << 16;  // flood bytes kept waiting at most
constexpr size_t flood_step = 4096;         // flood bytes added per round of the loop

// Decides how wrong_size goes wrong: these two operations get a shortened data piece, the others a
// lengthened response.
bool answered_in_data_frames(uint8_t op) {
  return op == static_cast<uint8_t>(wire_op::start) || op == static_cast<uint8_t>(wire_op::read_continuous);
}

}  // namespace

// Belongs to the serving thread once that runs, so nothing in it is locked. The stream links queue
// in `out`, where frame boundaries do not matter; UDP queues in `datagrams`, one element for each
// packet.
struct hostile_device::state {
  hostile_link kind;
  wire_op target;
  misbehaviour how;
  zuv::emulator_settings settings;
  std::unique_ptr<zuv::emulated_device> device;
  // Built on *device, so it is declared after it and destroyed before it.
  std::unique_ptr<zuv::device_server> server;
  int listener = -1;  // TCP
  int fd = -1;        // the TCP connection, the pseudo-terminal's controller, the UDP socket
  int terminal = -1;  // kept open, so that the host closing its side is no hang-up
  sockaddr_storage peer{};
  // Zero until the first datagram arrives; serve() sends nothing over UDP while there is no peer
  // to send to.
  socklen_t peer_length = 0;
  zuv::frame_decoder decoder;
  std::string out;  // stream bytes waiting to be written
  std::deque<std::string> datagrams;
  std::string flood;  // what a flood repeats; empty when none runs
  bool trickling = false;
  clock_type::time_point next_trickle{};
  std::string paced;         // bytes of a paced misbehaviour waiting to go out
  std::string paced_refill;  // what is added when they run short; empty when none runs
  clock_type::time_point next_paced{};
  std::chrono::milliseconds paced_interval{};
  // A valid trickle: the request it answers, the stream bytes asked for and those sent so far.
  bool valid_trickling = false;
  uint8_t trickled_op = 0;
  uint16_t trickled_sequence = 0;
  uint32_t trickled_size = 0;
  uint32_t trickled = 0;
  clock_type::time_point next_trickled{};
  // The fixed seed makes the garbage the same in every run. It carries on from one host to the
  // next, as forget_host() leaves it alone.
  uint32_t noise = 0x2545F491;

  bool datagram() const { return kind == hostile_link::udp; }

  // Appends to `into`. A linear congruential generator modulo 2^32, of which the top byte is taken
  // because the low bits repeat after short periods.
  void garbage(std::string& into, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      noise = noise * 1103515245u + 12345u;
      into.push_back(static_cast<char>(noise >> 24));
    }
  }

  // encode_frame() writes through a raw pointer, so the string first has the size of the largest
  // frame and is then cut to the length returned.
  std::string encoded(frame_type type, uint8_t op, uint16_t sequence, const uint8_t* payload, size_t length) {
    std::string bytes(zuv::max_wire_frame, '\0');
    auto* raw = reinterpret_cast<uint8_t*>(bytes.data());
    bytes.resize(zuv::encode_frame(type, op, sequence, payload, length, raw, true));
    return bytes;
  }

  // Only queues; serve() does the writing. Over UDP each call makes one packet, so a frame must be
  // passed whole.
  void send(const std::string& bytes) {
    if (datagram()) {
      datagrams.push_back(bytes);
    } else {
      out += bytes;
    }
  }

  void send_frame(frame_type type, const zuv::frame& request, const std::vector<uint8_t>& payload) {
    send(encoded(type, request.op, request.sequence, payload.data(), payload.size()));
  }

  // A data frame of the request with `count` bytes at `offset`.
  std::string data_frame(const zuv::frame& request, uint32_t offset, size_t count) {
    // The payload is a four-byte offset followed by the filler; a count of 0 leaves the offset
    // alone, which is what empty_pieces repeats.
    std::vector<uint8_t> payload(4 + count, 0x5A);
    zuv::put_u32(payload.data(), offset);
    return encoded(frame_type::data, request.op, request.sequence, payload.data(), payload.size());
  }

  // The well-behaved device's answer.
  void answer_normally(const zuv::frame& request) {
    // The server takes wire bytes, not decoded frames, so the request is encoded again before it
    // is handed over.
    std::vector<uint8_t> bytes(zuv::max_wire_frame);
    const size_t size = zuv::encode_frame(frame_type::request, request.op, request.sequence, request.payload,
                                          request.length, bytes.data(), true);
    server->receive(bytes.data(), size);
    if (datagram()) {
      const uint8_t* data = nullptr;
      size_t length = 0;
      while (server->next_datagram(data, length)) {
        // Copied into the queue before the server is told that the datagram was sent.
        datagrams.emplace_back(reinterpret_cast<const char*>(data), length);
        server->datagram_sent();
      }
      return;
    }
    // Takes all the server has, in slices of at most stream_backlog bytes; the total queued here
    // is not capped.
    while (server->has_output()) {
      size_t length = 0;
      const uint8_t* data = server->pending_output(stream_backlog, length);
      out.append(reinterpret_cast<const char*>(data), length);
      server->sent(length);
    }
  }

  void misbehave(const zuv::frame& request) {
    const size_t due = zuv::answer_payload_size(request);
    switch (how) {
      case misbehaviour::refusal_of_zero:
        return send_frame(frame_type::refusal, request, std::vector<uint8_t>(4, 0));
      case misbehaviour::empty_answer:
        return send_frame(frame_type::response, request, {});
      case misbehaviour::wrong_size:
        // A due size of 0 must not come in here, as piece - 1 would wrap to a huge value.
        if (answered_in_data_frames(request.op) && due > 0) {
          // Pieces that end one byte short of the size asked for, then the closing response.
          const size_t piece = datagram() ? std::min<size_t>(due, zuv::datagram_piece_size) : due;
          // Only one piece is sent. Over a stream, a due size of 3000 gives 2999 bytes, or
          // data_chunk_size if that is less.
          send(data_frame(request, 0, std::min<size_t>(piece - 1, zuv::data_chunk_size)));
          return send_frame(frame_type::response, request, {});
        }
        return send_frame(frame_type::response, request, std::vector<uint8_t>(due + 1, 0x5A));
      case misbehaviour::stale_frames: {
        const std::vector<uint8_t> payload(std::min<size_t>(due, 4096), 0x5A);
        // The cast wraps, so a request with sequence 0 gets answers numbered 65535.
        flood = encoded(frame_type::response, request.op, static_cast<uint16_t>(request.sequence - 1), payload.data(),
                        payload.size());
        return;
      }
      case misbehaviour::zero_flood:
        // Zero is the COBS frame delimiter, so the host sees nothing but empty frames.
        flood.assign(256, '\0');
        return;
      case misbehaviour::garbage_flood:
        // garbage() appends, so what an earlier request left must go first. The same 1024 bytes
        // are then repeated.
        flood.clear();
        garbage(flood, 1024);
        return;
      case misbehaviour::trickle:
        trickling = true;
        return;
      case misbehaviour::empty_pieces:
        flood = data_frame(request, 0, 0);
        return;
      case misbehaviour::endless_frame:
      case misbehaviour::unchecked_frames: {
        // The header of the awaited answer announcing the largest payload it may carry.
        const bool in_pieces =
            due > 0 && (request.op == static_cast<uint8_t>(wire_op::read_continuous) ||
                        (datagram() && request.op == static_cast<uint8_t>(wire_op::start)));
        const size_t chunk = datagram() ? zuv::datagram_piece_size : zuv::data_chunk_size;
        // A piece carries its offset in 4 bytes before the data. A one-shot read of 3000 bytes
        // over a stream is no piece and announces 3000; an answer with nothing due still announces
        // 4.
        const size_t length = in_pieces ? 4 + std::min(due, chunk) : std::max<size_t>(due, 4);
        std::vector<uint8_t> raw(zuv::frame_header_size + length + zuv::frame_check_size, 0x5A);
        raw[0] = static_cast<uint8_t>(in_pieces ? frame_type::data : frame_type::response);
        raw[1] = request.op;
        raw[2] = static_cast<uint8_t>(request.sequence);
        raw[3] = static_cast<uint8_t>(request.sequence >> 8);
        raw[4] = static_cast<uint8_t>(length);
        raw[5] = static_cast<uint8_t>(length >> 8);
        const size_t checked = zuv::frame_header_size + length;
        // The correct checksum with its lowest bit flipped: header and length stay believable, and
        // only the check at the end of the frame fails.
        zuv::put_u32(&raw[checked], zuv::crc32c(raw.data(), checked) ^ 1);
        // Filled with zeros and two bytes longer than the encoding, so that the first and last
        // bytes already are the delimiters. The `out` below points into this buffer and hides the
        // member queue.
        std::string encoded(zuv::cobs_max_encoded(raw.size()) + 2, '\0');
        auto* out = reinterpret_cast<uint8_t*>(encoded.data());
        if (how == misbehaviour::unchecked_frames) {
          encoded.resize(zuv::cobs_encode(raw.data(), raw.size(), out + 1) + 2);  // between delimiters
          paced_refill = encoded;
        } else {
          // The header and a few bytes, then blocks of 254 non-zero bytes for ever.
          encoded.resize(zuv::cobs_encode(raw.data(), zuv::frame_header_size + 8, out + 1) + 1);
          // In COBS the code 0xFF means that 254 non-zero bytes follow with no zero implied after
          // them, so each 255-byte refill extends the same frame.
          paced_refill = std::string(1, '\xFF') + std::string(254, '\x5A');
        }
        paced = encoded;
        // 1 KiB is four chunks of 256 bytes: 4 * 37 = 148 ms, or 4 * 20 = 80 ms.
        paced_interval = std::chrono::milliseconds(how == misbehaviour::endless_frame ? 37 : 20);
        next_paced = clock_type::now();
        return;
      }
      case misbehaviour::valid_trickle:
        // The size asked for is read from a four-byte payload, so a request of another shape gets
        // the normal answer.
        if (request.op != static_cast<uint8_t>(wire_op::read_continuous) || request.length != 4) {
          return answer_normally(request);
        }
        valid_trickling = true;
        trickled_op = request.op;
        trickled_sequence = request.sequence;
        trickled_size = zuv::get_u32(request.payload);
        trickled = 0;
        next_trickled = clock_type::now();
        return;
      case misbehaviour::overlapping_pieces: {
        // At most 16 bytes, and one even when nothing is due, so that the second copy does overlap
        // the first. No closing response follows.
        const std::string piece = data_frame(request, 0, std::max<size_t>(1, std::min<size_t>(due, 16)));
        send(piece);
        send(piece);
        return;
      }
    }
  }

  void on_frame(const zuv::frame& f, std::atomic<uint32_t>& seen) {
    if (f.type != frame_type::request) return;
    // Recorded before any answer is queued, so received() also holds for requests that are then
    // answered wrongly. The shift needs operation numbers below 32.
    seen.fetch_or(1u << f.op);
    // Comes before the target check: when hello is the target, the misbehaviour starts only with a
    // greeting of the cookie's length. The echoed bytes themselves are not compared.
    if (datagram() && f.op == static_cast<uint8_t>(zuv::wire_op::hello) && f.length != zuv::greeting_cookie_size) {
      // The first greeting over datagrams is answered with a cookie, which the next one echoes.
      return send_frame(frame_type::response, f, std::vector<uint8_t>(zuv::greeting_cookie_size, 0x33));
    }
    if (f.op == static_cast<uint8_t>(target)) {
      misbehave(f);
    } else {
      answer_normally(f);
    }
  }

  // Tops up a running flood or trickle.
  void keep_flooding() {
    if (trickling && clock_type::now() >= next_trickle) {
      std::string byte;
      garbage(byte, 1);
      send(byte);
      next_trickle = clock_type::now() + std::chrono::milliseconds(150);
    }
    if (valid_trickling && clock_type::now() >= next_trickled) {
      // For 48 bytes, the offsets 0 to 47 go out in one data frame each and the 49th step is the
      // empty response, 48 * 450 ms = 21.6 s after the first. A size of 0 gets the response at
      // once.
      const bool last = trickled == trickled_size;
      uint8_t payload[5];
      zuv::put_u32(payload, trickled);
      payload[4] = 0x5A;
      send(encoded(last ? frame_type::response : frame_type::data, trickled_op, trickled_sequence, payload,
                   last ? 0 : sizeof payload));
      if (last) valid_trickling = false;
      ++trickled;
      // Counted from the previous due time, not from now, so a late round does not slow the pace.
      next_trickled += valid_trickle_interval;
    }
    if (!paced_refill.empty() && clock_type::now() >= next_paced) {
      while (paced.size() < paced_chunk) paced += paced_refill;
      // Chunks ignore frame boundaries: of two 255-byte refills, 256 bytes go out and 254 wait for
      // the next turn.
      send(paced.substr(0, paced_chunk));
      paced.erase(0, paced_chunk);
      next_paced += paced_interval;
    }
    if (flood.empty()) return;
    if (datagram()) {
      // Few packets wait at a time, since each round of the loop can refill the queue.
      if (datagrams.size() < 4) datagrams.push_back(flood);
      return;
    }
    // The backlog is checked before each copy, so the queue can pass it by less than one repeat.
    for (size_t added = 0; added < flood_step && out.size() < stream_backlog; added += flood.size()) out += flood;
  }

  // Called when a TCP host disconnects, so that no half-sent frame or running flood reaches the
  // next one. The emulated device and its server keep their state.
  void forget_host() {
    out.clear();
    datagrams.clear();
    flood.clear();
    trickling = false;
    valid_trickling = false;
    paced.clear();
    paced_refill.clear();
    decoder.clear();
  }
};

hostile_device::hostile_device(hostile_link kind, zuv::wire_op target, misbehaviour how)
    : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.kind = kind;
  s.target = target;
  s.how = how;
  std::string error;
  if (!zuv::parse_emulator_settings("startup_ms=0", s.settings, error)) throw std::runtime_error(error);
  s.device = std::make_unique<zuv::emulated_device>(s.settings, std::chrono::seconds(10));
  s.server = std::make_unique<zuv::device_server>(
      *s.device, s.settings, kind == hostile_link::udp ? zuv::link_kind::datagram : zuv::link_kind::stream);

  if (kind == hostile_link::pty) {
    // Non-blocking, so that a host that stops reading cannot hold the loop and with it the
    // destructor's join.
    s.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (s.fd < 0 || grantpt(s.fd) != 0 || unlockpt(s.fd) != 0 || ptsname_r(s.fd, name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    s.terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    tcgetattr(s.terminal, &settings);
    // Without raw mode the terminal would echo input, translate line ends and act on control
    // bytes, which would corrupt binary frames.
    cfmakeraw(&settings);
    tcsetattr(s.terminal, TCSANOW, &settings);
    arguments_ = {"-d", name};
  } else {
    const bool udp = kind == hostile_link::udp;
    const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind() picks a free one and getsockname() reads it back for the
    // tool's arguments.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (!udp && listen(fd, 4) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback socket");
    }
    (udp ? s.fd : s.listener) = fd;
    arguments_ = {"-i", "tcpudp", "-d",
                  (udp ? "udp:127.0.0.1:" : "127.0.0.1:") + std::to_string(ntohs(address.sin_port))};
  }
  // Last, because serve() uses the state without a lock.
  thread_ = std::thread([this] { serve(); });
}

hostile_device::~hostile_device() {
  // The loop sees this after its current poll, which waits at most 20 ms. The descriptors are
  // closed only after the join, as the thread uses them until then.
  stop_ = true;
  thread_.join();
  for (const int fd : {state_->listener, state_->fd, state_->terminal}) {
    if (fd >= 0) close(fd);
  }
}

void hostile_device::serve() {
  state& s = *state_;
  std::vector<uint8_t> in(1 << 16);
  const auto on_frame = [&](const zuv::frame& f) { s.on_frame(f, seen_); };
  while (!stop_) {
    if (s.kind == hostile_link::tcp && s.fd < 0) {
      pollfd p{s.listener, POLLIN, 0};
      // One host at a time; others wait in the listen backlog. A failed accept leaves fd at -1 and
      // is tried again.
      if (poll(&p, 1, 20) > 0) s.fd = accept4(s.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      continue;
    }
    // Timed or endless output needs a short poll, 1 ms instead of 20, to go out when due even if
    // the host sends nothing.
    const bool busy = !s.flood.empty() || s.trickling || !s.paced_refill.empty() || s.valid_trickling;
    const bool writing = !s.out.empty() || !s.datagrams.empty();
    // POLLOUT is asked for only with bytes waiting; an idle writable descriptor would otherwise
    // end every poll at once.
    pollfd p{s.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, busy ? 1 : 20) < 0) continue;
    if (p.revents & POLLIN) {
      ssize_t n;
      if (s.datagram()) {
        // recvfrom() overwrites the length, so it is set to the full size before each call.
        // Answers go to whoever sent last.
        s.peer_length = sizeof s.peer;
        n = recvfrom(s.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&s.peer), &s.peer_length);
        if (n > 0) s.decoder.clear();  // a datagram holds whole frames
      } else {
        n = read(s.fd, in.data(), in.size());
      }
      if (n > 0) {
        s.decoder.feed(in.data(), static_cast<size_t>(n), on_frame);
      } else if (s.kind == hostile_link::tcp && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
        close(s.fd);  // the host went: wait for the next one
        s.fd = -1;
        s.forget_host();
        continue;
      }
    }
    s.keep_flooding();
    if (s.datagram()) {
      while (!s.datagrams.empty() && s.peer_length > 0) {
        const std::string& next = s.datagrams.front();
        // A full socket buffer keeps the packet for the next round; after any other error it is
        // dropped like a sent one.
        if (sendto(s.fd, next.data(), next.size(), 0, reinterpret_cast<sockaddr*>(&s.peer), s.peer_length) < 0 &&
            errno == EAGAIN) {
          break;
        }
        s.datagrams.pop_front();
      }
    } else if (!s.out.empty()) {
      // MSG_NOSIGNAL turns a write to a vanished host into an error instead of a SIGPIPE that
      // would end the test program.
      const ssize_t n = s.kind == hostile_link::tcp ? send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL)
                                                    : write(s.fd, s.out.data(), s.out.size());
      // A partial write leaves the rest queued, and a failed one leaves everything for the next
      // round.
      if (n > 0) s.out.erase(0, static_cast<size_t>(n));
    }
  }
}
