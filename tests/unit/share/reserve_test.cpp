/*
 * Drives the reserve, a ring of bytes of limited size and age, through its public calls. Most of
 * the tests run on one thread and pass the clock in as a value, so ages and turns are exact and
 * nothing sleeps; the last two use threads for blocking takes and for contention. Known byte
 * patterns go in through put, readers obtained from join take them out, and position in the
 * pattern shows whether a byte was lost, repeated or reordered. A reader whose take came back
 * empty counts as waiting until it is served, withdraws or leaves, and the turn tests build on
 * that state.
 */
#include "share/reserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/tiling.h"

namespace {

using zuv::share::drop_reason;
using zuv::share::reserve;
using zuv::share::turn_bytes;
using namespace std::chrono_literals;

// The values wrap from 255 to 0, so byte i is (first + i) mod 256.
std::vector<uint8_t> counting(size_t size, uint8_t first = 0) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(reserve, hands_out_each_byte_once_in_order_across_the_ring) {
  reserve r(1000, 60s);
  const auto t = reserve::clock::now();
  const reserve::reader a = r.join(), b = r.join();
  std::vector<uint8_t> got;
  uint8_t next = 0;
  // Puts and takes of uneven sizes wrap the ring many times.
  for (int round = 0; round < 50; ++round) {
    // Each round offers 700 bytes and at most 666 leave, so the ring fills up and later puts are
    // cut to the room that is left.
    const auto bytes = counting(700, next);
    ASSERT_EQ(r.room(t), 1000u - r.held(t));
    const size_t put = std::min<size_t>(bytes.size(), r.room(t));
    r.put(bytes.data(), put, t);
    // Advances only by what was put, so the next round continues the same sequence: after 700
    // bytes from 0 it stands at 188.
    next = static_cast<uint8_t>(next + put);
    std::vector<uint8_t> out(333);
    // Both readers append to one vector on one thread, so the order of the takes is the order in
    // which bytes left the ring.
    for (reserve::reader who : {a, b}) {
      const size_t n = r.try_take(who, out.data(), out.size(), t);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
  }
  // Without this, takes that returned nothing would let the loop below pass unnoticed.
  ASSERT_GT(got.size(), 10000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << "at " << i;
  EXPECT_EQ(r.taken(), got.size());
}

TEST(reserve, drops_what_waited_too_long_and_everything_on_a_taint) {
  reserve r(1 << 20, 10s);
  std::vector<std::pair<drop_reason, uint64_t>> drops;
  r.set_drop_log([&](drop_reason why, uint64_t bytes) { drops.emplace_back(why, bytes); });
  const auto t0 = reserve::clock::now();
  const auto bytes = counting(3000);
  r.put(bytes.data(), 1000, t0);
  r.put(bytes.data() + 1000, 1000, t0 + 5s);
  r.put(bytes.data() + 2000, 1000, t0 + 8s);
  const reserve::reader who = r.join();
  std::vector<uint8_t> out(3000);
  // Half of the oldest window taken; the rest of it goes once it is 10 s old, the others stay.
  ASSERT_EQ(r.try_take(who, out.data(), 500, t0 + 1s), 500u);
  // The limit is exclusive: at exactly 10 s the first put's 500 remaining bytes still count, 1 ms
  // later they are gone and 2000 remain.
  EXPECT_EQ(r.held(t0 + 10s), 2500u);
  EXPECT_EQ(r.held(t0 + 10s + 1ms), 2000u);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], std::make_pair(drop_reason::age, uint64_t{500}));
  // The take resumes at the second put, which is 6 s old by now. Its first byte is number 1000 of
  // the pattern, value 232, and the 100 taken leave 1900 for the taint.
  ASSERT_EQ(r.try_take(who, out.data(), 100, t0 + 11s), 100u);
  EXPECT_EQ(out[0], 1000 % 256);
  EXPECT_EQ(r.taint(), 1900u);
  EXPECT_EQ(r.held(t0 + 11s), 0u);
  EXPECT_EQ(r.try_take(who, out.data(), 100, t0 + 11s), 0u);
  EXPECT_EQ(drops.back(), std::make_pair(drop_reason::taint, uint64_t{1900}));
  EXPECT_EQ(r.dropped(drop_reason::age), 500u);
  EXPECT_EQ(r.dropped(drop_reason::taint), 1900u);
}

TEST(reserve, waiting_readers_take_turns_and_the_urgent_go_first) {
  reserve r(1 << 20, 60s);
  const auto t = reserve::clock::now();
  const auto bytes = counting(10 * turn_bytes);
  const reserve::reader greedy = r.join(), slow = r.join(), kernel = r.join(true);
  std::vector<uint8_t> out(4 * turn_bytes);
  // One turn's worth, so the greedy take below empties the reserve although it asks for four times
  // as much.
  r.put(bytes.data(), turn_bytes, t);
  // A turn is at most turn_bytes, whatever is asked.
  ASSERT_EQ(r.try_take(greedy, out.data(), out.size(), t), turn_bytes);
  // Nothing held: both wait; the one that had no turn yet goes first.
  EXPECT_EQ(r.try_take(slow, out.data(), 100, t), 0u);
  EXPECT_EQ(r.try_take(greedy, out.data(), out.size(), t), 0u);
  // Enough for both, so the greedy reader's 0 below comes from the turn order and not from a lack
  // of bytes.
  r.put(bytes.data(), 2 * turn_bytes, t);
  EXPECT_EQ(r.try_take(greedy, out.data(), out.size(), t), 0u) << "the slow reader waits longer";
  EXPECT_EQ(r.try_take(slow, out.data(), 100, t), 100u);
  EXPECT_EQ(r.try_take(greedy, out.data(), out.size(), t), turn_bytes);
  // The kernel's pool, waiting, goes before everyone; a reader that withdraws holds no one up.
  EXPECT_EQ(r.try_take(slow, out.data(), 100, t), 100u);
  r.withdraw(slow);
  const size_t left = r.held(t);
  r.taint();
  // This empty take is what registers the kernel reader as waiting; being joined as urgent holds
  // nobody up before that.
  EXPECT_EQ(r.try_take(kernel, out.data(), 64, t), 0u);
  r.put(bytes.data(), left, t);
  EXPECT_EQ(r.try_take(greedy, out.data(), out.size(), t), 0u);
  EXPECT_EQ(r.try_take(kernel, out.data(), 64, t), 64u);
  EXPECT_GT(r.try_take(greedy, out.data(), out.size(), t), 0u);
  // A reader that leaves while waiting holds no one up either.
  r.taint();
  EXPECT_EQ(r.try_take(slow, out.data(), 100, t), 0u);
  r.put(bytes.data(), 100, t);
  EXPECT_EQ(r.try_take(greedy, out.data(), out.size(), t), 0u) << "the slow reader's turn";
  r.leave(slow);
  EXPECT_EQ(r.try_take(greedy, out.data(), out.size(), t), 100u);
}

TEST(reserve, a_reader_whose_sink_takes_nothing_holds_no_one_up) {
  // A client whose socket has no room: it waited for bytes before, and now cannot take them.
  reserve r(1 << 16, 60s);
  const auto t = reserve::clock::now();
  const reserve::reader full = r.join(), other = r.join();
  std::vector<uint8_t> out(100);
  // An empty take, so this reader now waits ahead of the other one.
  EXPECT_EQ(r.try_take(full, out.data(), 100, t), 0u);
  const auto bytes = counting(100);
  r.put(bytes.data(), bytes.size(), t);
  // A sink gets two ranges because the held bytes may run past the end of the ring and go on at
  // its start. It returns how many it consumed; with 0 all of them stay held for the next reader.
  const auto no_room = [](const uint8_t*, size_t, const uint8_t*, size_t) { return size_t{0}; };
  EXPECT_EQ(r.try_take_into(full, 100, no_room, t), 0u);
  EXPECT_EQ(r.try_take(other, out.data(), 100, t), 100u);
  // A sink that takes part of what it is given takes only that.
  r.put(bytes.data(), bytes.size(), t);
  // It consumes 30 only if the first range begins with 0, the oldest held byte, so a wrong
  // starting point shows up as a count of 0.
  const auto some = [](const uint8_t* first, size_t, const uint8_t*, size_t) { return first[0] == 0 ? size_t{30} : 0; };
  EXPECT_EQ(r.try_take_into(full, 100, some, t), 30u);
  EXPECT_EQ(r.held(t), 70u);
}

TEST(reserve, a_blocked_take_gets_what_arrives_and_a_close_ends_it) {
  reserve r(1 << 16, 60s);
  const reserve::reader who = r.join();
  std::vector<uint8_t> out(100);
  size_t got = 0;
  // The put may come before or after the thread starts to wait, and both must give the same
  // result. With an hour as the limit, a missed wake-up cannot pass for a timeout.
  std::thread taker([&] { got = r.take(who, out.data(), out.size(), std::chrono::hours(1)); });
  const auto bytes = counting(10, 7);
  r.put(bytes.data(), bytes.size(), reserve::clock::now());
  taker.join();
  // 100 were asked for: a take returns with what is there and does not wait to fill the buffer.
  // Reading got needs no lock, as the join comes first.
  ASSERT_EQ(got, 10u);
  EXPECT_EQ(out[0], 7);
  // Nothing held: a take waits until the reserve closes.
  std::thread waiter([&] { got = r.take(who, out.data(), out.size(), std::chrono::hours(1)); });
  r.close();
  waiter.join();
  EXPECT_EQ(got, 0u);
  // The ten bytes were taken, so the whole capacity is free and the wait has nothing to wait for.
  EXPECT_TRUE(r.wait_for_room(1 << 16, std::chrono::hours(1)));
}

TEST(reserve, readers_of_every_kind_at_once_get_each_byte_once) {
  // A random stream put in uneven pieces while six threads take: blocking takes, takes that do not
  // wait, and sinks that consume only part of what they are offered, as a full socket does.
  std::mt19937 random(11);
  std::string stream(1u << 20, '\0');
  for (char& c : stream) c = static_cast<char>(random());
  // Less than a third of the stream fits, so the putting loop has to wait for the readers.
  reserve r(300000, 60s);
  std::mutex pieces_mutex;
  std::vector<std::string> pieces;
  std::atomic<bool> all_put{false};
  const auto keep = [&](const uint8_t* data, size_t size) {
    const std::lock_guard<std::mutex> lock(pieces_mutex);
    pieces.emplace_back(reinterpret_cast<const char*>(data), size);
  };
  std::vector<std::thread> readers;
  // The remainder by 3 picks the way of taking: 0 and 3 block, 1 and 4 do not wait, 2 and 5 use a
  // sink. Kind 0 is also urgent, and kinds 0 and 1 ask for at most 300 bytes.
  for (int kind = 0; kind < 6; ++kind) {
    readers.emplace_back([&, kind] {
      std::mt19937 own(static_cast<unsigned>(kind));
      const reserve::reader me = r.join(kind == 0);
      std::vector<uint8_t> out(turn_bytes);
      for (;;) {
        const size_t max = 1 + own() % (kind < 2 ? 300 : turn_bytes);
        size_t n = 0;
        if (kind % 3 == 0) {
          n = r.take(me, out.data(), max, 10ms);
          keep(out.data(), n);
        } else if (kind % 3 == 1) {
          n = r.try_take(me, out.data(), max);
          keep(out.data(), n);
        } else {
          n = r.try_take_into(me, max, [&](const uint8_t* first, size_t first_size, const uint8_t* second,
                                          size_t second_size) {
            // Anything from none to all. With ranges of 10 and 5 bytes and 12 consumed, the piece
            // is the whole first range and 2 bytes of the second.
            const size_t consumed = own() % (first_size + second_size + 1);
            std::string piece(reinterpret_cast<const char*>(first), std::min(consumed, first_size));
            if (consumed > first_size) piece.append(reinterpret_cast<const char*>(second), consumed - first_size);
            const std::lock_guard<std::mutex> lock(pieces_mutex);
            pieces.push_back(piece);
            return consumed;
          });
        }
        if (n == 0) {
          // The order matters: once all_put is seen no more bytes can come, so an empty reserve is
          // final. Asked the other way round, the last put could slip in between the two checks.
          if (all_put && r.held() == 0) break;
          // The empty take left this reader waiting; without withdrawing it would hold up the
          // others while it is off yielding.
          r.withdraw(me);
          std::this_thread::yield();
        }
      }
      r.leave(me);
    });
  }
  for (size_t done = 0; done < stream.size();) {
    const size_t size = std::min<size_t>({1 + random() % 70000, stream.size() - done, r.room()});
    // The other two bounds are at least 1 here, so 0 means the reserve is full.
    if (size == 0) {
      r.wait_for_room(1, 10ms);
      continue;
    }
    r.put(reinterpret_cast<const uint8_t*>(stream.data()) + done, size, reserve::clock::now());
    done += size;
  }
  all_put = true;
  for (auto& t : readers) t.join();
  // All readers are joined, so pieces is read without its mutex. The pieces lie in the order they
  // were recorded, not in stream order; the tiling finds their places.
  const zuv::testing::tiling t = zuv::testing::tile(stream, pieces);
  EXPECT_EQ(t.overlap, 0u);
  EXPECT_EQ(t.gaps, 0u);
  EXPECT_EQ(t.unplaced, 0u);
  EXPECT_EQ(t.end, stream.size());
  EXPECT_EQ(r.taken(), stream.size());
}

}  // namespace
