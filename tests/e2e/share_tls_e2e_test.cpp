// zuv-feed's share over TLS end to end, with certificates the tests make: who is refused in the
// handshake, what a good client draws (a slice of the seeded emulated device's stream), the
// certificates read again on SIGHUP, and connections that never finish their handshake.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <regex>
#include <semaphore>
#include <thread>

#include "share/share_server.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/feed_support.h"
#include "tests/e2e/test_certificates.h"
#include "tests/e2e/tls_client.h"
#include "tests/tiling.h"

namespace {

using zuv::testing::test_ca;

// gtest builds a new fixture object for each test, so the CA, its serial counter and the server's
// certificate are not shared between tests.
class share_tls_e2e : public e2e {
 protected:
  void SetUp() override {
    e2e::SetUp();
    ca_ = std::make_unique<test_ca>("zuv test CA");
    ca_->write_certificate(path("ca.pem"));
    ca_->issue("share server", path("server.pem"), path("server.key"), 30, {"127.0.0.1", "::1", "localhost"});
  }
  /// zuv-feed's TLS options with the server's files.
  std::vector<std::string> tls_options() const {
    return {"--tls-cert", path("server.pem"), "--tls-key", path("server.key"), "--tls-ca", path("ca.pem")};
  }
  // Reads the first `size` bytes from a device of its own through the command-line tool. The same
  // seed gives the same bytes in another process, so `device` must be the string the feed was
  // started with, and `size` must reach past whatever the feed served.
  std::string reference_stream(const std::string& device, uint64_t size) {
    const process_result r =
        zuv_cli({"-d", device, "--start", "-r", std::to_string(size), "--stop", "-o", path("reference")});
    EXPECT_EQ(r.status, 0) << r.output;
    return contents(path("reference"));
  }
  std::unique_ptr<test_ca> ca_;
};

TEST_F(share_tls_e2e, clients_without_a_valid_certificate_are_refused_in_the_handshake_and_a_good_one_draws) {
  test_ca other("another CA");
  other.issue("stranger", path("stranger.pem"), path("stranger.key"));
  // -2 makes it valid from 12 days ago to 2 days ago; the CA is the right one, so the dates alone
  // are wrong.
  ca_->issue("late client", path("expired.pem"), path("expired.key"), -2);
  // The CRL lists serials: the server took 2 and the late client 3, so this one is 4. `other`
  // keeps a count of its own.
  const long revoked = ca_->issue("revoked client", path("revoked.pem"), path("revoked.key"));
  ca_->issue("good client", path("good.pem"), path("good.key"));  // also refused over TLS 1.2
  ca_->write_crl(path("crl.pem"), {revoked});
  std::vector<std::string> arguments = {"-d", "emu:seed=61", "--serve", "tls:0", "--metrics", "0",
                                        "--tls-crl", path("crl.pem")};
  for (const std::string& option : tls_options()) arguments.push_back(option);
  logged_feed feed(path("log"), arguments);
  const int port = tls_port(feed.wait_for("serving on tls:"));
  const int metrics = metrics_port(feed.wait_for("metrics at "));
  // An empty certificate makes tls_client present none. `why` ends a regular expression searched
  // in the log, so a client refused for another reason fails the test.
  const struct {
    const char* client;
    std::string certificate, key;
    const char* why;  // in the log line of the refusal
    int version = TLS1_3_VERSION;
  } refused[] = {
      {"no certificate", "", "", "peer did not return a certificate"},
      {"another CA's", path("stranger.pem"), path("stranger.key"), "certificate refused: unable to get local issuer"},
      {"expired", path("expired.pem"), path("expired.key"), "certificate refused: certificate has expired"},
      {"revoked", path("revoked.pem"), path("revoked.key"), "certificate refused: certificate revoked"},
      // A good certificate, but TLS 1.2, which could renegotiate.
      {"TLS 1.2", path("good.pem"), path("good.key"), "unsupported protocol", TLS1_2_VERSION},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.client);
    tls_client client(port, path("ca.pem"), c.certificate, c.key, c.version);
    std::string bytes;
    // Zero bytes received is the proof of refusal, not handshake_done(): in TLS 1.3 the client
    // finishes its side before the server has judged its certificate.
    EXPECT_EQ(client.read_blocking(bytes, 32), 0u);
    feed.wait_for(std::string("refused in the handshake: .*") + c.why);
  }
  EXPECT_EQ(feed.matching("refused in the handshake").size(), std::size(refused));
  EXPECT_EQ(metric(get_metrics(metrics), "zuv_feed_share_closed_total{reason=\"handshake_refused\"}"),
            static_cast<double>(std::size(refused)));
  // The good client draws with both requests, a slice of the device's stream, and is counted by its
  // certificate's subject.
  std::vector<std::string> pieces;
  {
    tls_client good(port, path("ca.pem"), path("good.pem"), path("good.key"));
    ASSERT_TRUE(good.handshake_done());
    EXPECT_EQ(good.server_name(), "share server");
    // 255 is the most that this request's one-byte count can carry. Each answer is a piece of its
    // own, so that tile() can place it independently of the others.
    for (int n = 0; n < 20; ++n) ASSERT_EQ(good.read_blocking(pieces.emplace_back(), 255), 255u);
    ASSERT_EQ(good.read_bulk(pieces.emplace_back(), 1u << 20), 1u << 20);
  }
  // name_of() adds O before CN; the log prints the name in reverse, as RFC 2253 does, so the CN
  // comes first.
  feed.wait_for("client tls 127\\.0\\.0\\.1:[0-9]+ \"CN=good client,O=zuv tests\" connected");
  // 5100 + 1048576 = 1053676 bytes. The TLS 1.2 client bore the same subject but drew nothing, so
  // it adds nothing here.
  const double served = 20 * 255 + (1u << 20);
  EXPECT_EQ(metric(get_metrics(metrics), "zuv_feed_share_served_bytes_total{subject=\"CN=good client,O=zuv tests\"}"),
            served);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  const zuv::testing::tiling t = zuv::testing::tile(reference_stream("emu:seed=61", 8u << 20), pieces);
  EXPECT_EQ(t.unplaced, 0u) << "bytes that are not the device's";
  EXPECT_EQ(t.overlap, 0u);
}

// `before` stays connected through a failed reload and a good one, while `during` and `after`
// connect after each. Their answers and the local client's must all fit one device stream without
// overlap.
TEST_F(share_tls_e2e, sighup_reads_the_certificates_again_and_leaves_the_device_and_connected_clients_as_they_are) {
  ca_->issue("good client", path("good.pem"), path("good.key"));
  std::vector<std::string> arguments = {"-d", "emu:seed=62", "--serve", path("share"), "--serve", "tls:0",
                                        "--metrics", "0", "-v"};
  for (const std::string& option : tls_options()) arguments.push_back(option);
  logged_feed feed(path("log"), arguments);
  const int port = tls_port(feed.wait_for("serving on tls:"));
  const int metrics = metrics_port(feed.wait_for("metrics at "));
  feed.wait_for("serving on " + path("share"));
  std::vector<std::string> pieces;
  tls_client before(port, path("ca.pem"), path("good.pem"), path("good.key"));
  ASSERT_TRUE(before.handshake_done());
  EXPECT_EQ(before.server_name(), "share server");
  ASSERT_EQ(before.read_blocking(pieces.emplace_back(), 200), 200u);

  // A key that is not one: the reload fails, says which file, and the certificate in use stays.
  const std::string secret = "not a key, and never to be logged";
  // The temporary stream closes the file at the end of the statement, so the text is written out
  // before the signal.
  std::ofstream(path("server.key")) << secret << "\n";
  feed.signal(SIGHUP);
  // The reload happens some time after the signal; this line shows that it was tried, so the
  // metric and the next client see its outcome.
  feed.wait_for("cannot read the TLS files again, the ones in use stay: .*" + path("server.key"));
  EXPECT_EQ(feed.log().find(secret), std::string::npos);
  EXPECT_EQ(metric(get_metrics(metrics), "zuv_feed_share_tls_reload_failures_total"), 1.0);
  {
    tls_client during(port, path("ca.pem"), path("good.pem"), path("good.key"));
    EXPECT_EQ(during.server_name(), "share server");
    ASSERT_EQ(during.read_blocking(pieces.emplace_back(), 100), 100u);
  }

  // A new certificate: new clients see it, the one connected goes on, as does a local client.
  ca_->issue("renewed server", path("server.pem"), path("server.key"), 30, {"127.0.0.1"});
  // issue() has closed both files by now. A signal between its two writes could pair the new
  // certificate with a key that is not its own.
  feed.signal(SIGHUP);
  // Without this wait `after` could connect before the reload and still be shown the old name.
  feed.wait_for("read the TLS certificate, key, CA and CRL again");
  tls_client after(port, path("ca.pem"), path("good.pem"), path("good.key"));
  ASSERT_TRUE(after.handshake_done());
  EXPECT_EQ(after.server_name(), "renewed server");
  ASSERT_EQ(after.read_bulk(pieces.emplace_back(), 1u << 16), 1u << 16);
  ASSERT_EQ(before.read_bulk(pieces.emplace_back(), 1u << 16), 1u << 16);
  {
    const int local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path("share").c_str());
    ASSERT_EQ(connect(local, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The same two bytes that tls_client::read_blocking() sends, a code and a count, here without
    // TLS.
    const char request[] = {0x02, 64};
    ASSERT_EQ(write(local, request, 2), 2);
    std::string& bytes = pieces.emplace_back(64, '\0');
    size_t got = 0;
    // A stream socket may deliver the 64 bytes in parts: after 40, the next read asks for 24. End
    // of stream or an error stops the loop, and the count below then fails.
    for (ssize_t n; got < 64 && (n = read(local, bytes.data() + got, 64 - got)) > 0;) got += static_cast<size_t>(n);
    EXPECT_EQ(got, 64u);
    close(local);
  }
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
  EXPECT_TRUE(feed.matching("reopening the device").empty()) << feed.log();
  // Exactly one opening in the whole log, and no reopening, shows that neither reload touched the
  // device.
  EXPECT_EQ(feed.matching("device emu:seed=62 open:").size(), 1u) << feed.log();
  const zuv::testing::tiling t = zuv::testing::tile(reference_stream("emu:seed=62", 8u << 20), pieces);
  EXPECT_EQ(t.unplaced, 0u);
  EXPECT_EQ(t.overlap, 0u);
}

// The silent sockets stay open on this side until the metrics are read, so the endings counted
// there are the server's doing and not the test's.
TEST_F(share_tls_e2e, handshakes_never_finished_cost_only_their_own_connections) {
  ca_->issue("good client", path("good.pem"), path("good.key"));
  std::vector<std::string> arguments = {"-d", "emu:seed=63", "--serve", "tls:0", "--metrics", "0"};
  for (const std::string& option : tls_options()) arguments.push_back(option);
  logged_feed feed(path("log"), arguments);
  const int port = tls_port(feed.wait_for("serving on tls:"));
  const int metrics = metrics_port(feed.wait_for("metrics at "));
  // A flood of connections that never say a word, and one that sends what is no handshake.
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(connect_to("127.0.0.1", port));
    ASSERT_GE(silent.back(), 0);
  }
  const int garbage = connect_to("127.0.0.1", port);
  ASSERT_EQ(write(garbage, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  // A good client is served all the same, within the handshake's own limit.
  {
    tls_client good(port, path("ca.pem"), path("good.pem"), path("good.key"));
    ASSERT_TRUE(good.handshake_done());
    std::string bytes;
    EXPECT_EQ(good.read_bulk(bytes, 1u << 20), 1u << 20);
  }
  feed.wait_for("refused in the handshake");
  // The oldest beyond the handshakes allowed at once went first; the rest go at their deadline.
  feed.wait_for("too many handshakes under way|its handshake took too long", 100);
  // With 64 handshakes allowed at once, 100 silent ones leave at least 36 to be pushed out; the
  // garbage and the good client may take places too, so the count can be higher.
  EXPECT_GE(feed.matching("too many handshakes under way").size(), 100u - 64u);
  const std::string text = get_metrics(metrics);
  // Connections pushed out and those timed out share this reason, which makes it exactly the 100
  // silent ones; the garbage was refused instead.
  EXPECT_EQ(metric(text, "zuv_feed_share_closed_total{reason=\"handshake_slow\"}"), 100.0);
  EXPECT_EQ(metric(text, "zuv_feed_share_clients"), 0.0);
  for (const int fd : silent) close(fd);
  close(garbage);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0) << feed.log();
}

// All clients draw from one device at the same time, with a reserve no larger than a single greedy
// request. Every answer is kept and laid over the reference, so a byte handed to two clients shows
// as overlap.
TEST_F(share_tls_e2e, two_hundred_clients_and_a_greedy_reader_are_all_served_and_no_byte_twice) {
  ca_->issue("good client", path("good.pem"), path("good.key"));
  std::vector<std::string> arguments = {"-d", "emu:seed=65", "--serve", "tls:0", "--reserve", "65536"};
  for (const std::string& option : tls_options()) arguments.push_back(option);
  logged_feed feed(path("log"), arguments);
  const int port = tls_port(feed.wait_for("serving on tls:"));
  constexpr size_t clients = 200, requests = 20;
  // The greedy reader pulls as fast as it can until the others are done (at most 6 MiB).
  std::vector<std::string> greedy_pieces;
  std::atomic<bool> done{false};
  // A failed ASSERT here leaves just the lambda, so the thread can still be joined. greedy_pieces
  // belongs to this thread until then.
  std::thread greedy([&] {
    tls_client c(port, path("ca.pem"), path("good.pem"), path("good.key"));
    ASSERT_TRUE(c.handshake_done());
    for (size_t n = 0; !done && n < 96; ++n) ASSERT_EQ(c.read_bulk(greedy_pieces.emplace_back(), 1u << 16), 1u << 16);
  });
  // The two hundred connect first, and draw once all are there. At most 16 shake hands at once,
  // well within the handshakes the server lets run together (beyond those it ends the oldest): a
  // client counts as connected once its first answer shows the server finished its side too.
  std::vector<std::vector<std::string>> got(clients);
  std::latch connected(clients);
  std::counting_semaphore<16> handshaking(16);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < clients; ++i) {
    // `i` is captured by value because the loop moves on. Each thread writes to its own got[i],
    // sized beforehand, so no lock is needed.
    readers.emplace_back([&, i] {
      handshaking.acquire();
      tls_client c(port, path("ca.pem"), path("good.pem"), path("good.key"));
      const bool served = c.read_blocking(got[i].emplace_back(), 1) == 1;
      handshaking.release();
      // A client that was not served arrives as well: the latch needs all 200, and one missing
      // would block the others for good.
      connected.arrive_and_wait();
      for (size_t n = 0; served && n < requests; ++n) {
        if (c.read_blocking(got[i].emplace_back(), 255) != 255) return;
      }
    });
  }
  // The readers are joined before `done` is set, so the greedy client competes with them until
  // they finish or its 96 requests run out.
  for (auto& r : readers) r.join();
  done = true;
  greedy.join();
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
  std::vector<std::string> pieces = greedy_pieces;
  for (size_t i = 0; i < clients; ++i) {
    size_t total = 0;
    for (const std::string& answer : got[i]) total += answer.size();
    // 1 + 20 * 255 = 5101 bytes; a reader that stopped early at a short answer is caught here.
    EXPECT_EQ(total, 1 + requests * 255) << "client " << i;
    pieces.insert(pieces.end(), got[i].begin(), got[i].end());
  }
  EXPECT_GT(greedy_pieces.size(), 0u);
  // At most 200 * 5101 + 96 * 65536 = 7311656 bytes are drawn, so 12 MiB of reference covers them.
  const zuv::testing::tiling t = zuv::testing::tile(reference_stream("emu:seed=65", 12u << 20), pieces);
  EXPECT_EQ(t.unplaced, 0u) << "bytes that are not the device's";
  EXPECT_EQ(t.overlap, 0u) << "bytes served twice";
}

// Were whole answers kept for clients that do not read, the 300 slow ones alone would hold 300 *
// 256 KiB = 75 MiB. Memory is therefore measured with all 501 clients connected.
TEST_F(share_tls_e2e, five_hundred_tls_clients_hold_bounded_memory_and_a_slow_one_costs_only_itself) {
  ca_->issue("good client", path("good.pem"), path("good.key"));
  std::vector<std::string> arguments = {"-d", "emu:seed=66", "--serve", "tls:0"};
  for (const std::string& option : tls_options()) arguments.push_back(option);
  logged_feed feed(path("log"), arguments);
  const int port = tls_port(feed.wait_for("serving on tls:"));
  // 300 ask for 256 KiB each and never read; 200 only connect.
  std::vector<std::unique_ptr<tls_client>> slow, idle;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<tls_client>(port, path("ca.pem"), path("good.pem"), path("good.key")));
    // The request that read_bulk() builds, its count in big-endian order: 0x00040000 is 262144, or
    // 256 KiB. It is sent by hand because read_bulk() would go on to read the answer.
    ASSERT_TRUE(slow.back()->send_bytes({'\x20', 0, 4, 0, 0}));
  }
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<tls_client>(port, path("ca.pem"), path("good.pem"), path("good.key")));
    ASSERT_TRUE(idle.back()->handshake_done());
  }
  tls_client good(port, path("ca.pem"), path("good.pem"), path("good.key"));
  std::string bytes;
  for (int n = 0; n < 40; ++n) ASSERT_EQ(good.read_blocking(bytes, 255), 255u);
  ASSERT_EQ(good.read_bulk(bytes, 1u << 20), 1u << 20);
  // 300 slow, 200 idle and the good one; all must be connected before the memory is measured.
  feed.wait_for("client tls .* connected", 501);
  // Each TLS client holds at most a turn of answer (64 KiB), the connection's read and write
  // buffers (a record each, 17 KiB) and its state (16 KiB): 114 KiB, for as many clients as may
  // connect, besides the reserve and the program itself.
  const uint64_t resident = resident_bytes(feed.pid());
#if defined(__SANITIZE_ADDRESS__)
  const uint64_t bound = 1u << 30;  // the sanitizer's own shadow and quarantine
#else
  // 64 + 2 * 17 + 16 = 114 KiB a client, plus 36 MiB for the rest. Using max_clients keeps the
  // bound tied to the server's own limit.
  const uint64_t bound = zuv::share::max_clients * (114u << 10) + (4u << 20) + (32u << 20);
#endif
  EXPECT_LE(resident, bound) << resident;
  // Destroying these clients closes their sockets. 500 departures are awaited, not 501, because
  // `good` stays connected through the shutdown.
  slow.clear();
  idle.clear();
  feed.wait_for("left: [0-9]+ bytes served", 500);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
}

// OpenSSL looks a CA up in a folder by a file name made from its subject's hash, so ca.pem is not
// found there until `openssl rehash` adds that name. The good client shows the lookup works, the
// stranger that a CA outside the folder is still refused.
TEST_F(share_tls_e2e, the_ca_may_be_a_folder_of_hashed_names) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl program to hash the folder";
  std::filesystem::create_directories(path("cas"));
  ca_->write_certificate(path("cas/ca.pem"));
  const process_result hashed = run_process("/usr/bin/openssl", {"rehash", path("cas")}, 60000);
  ASSERT_EQ(hashed.status, 0) << hashed.errors;
  ca_->issue("good client", path("good.pem"), path("good.key"));
  test_ca other("another CA");
  other.issue("stranger", path("stranger.pem"), path("stranger.key"));
  logged_feed feed(path("log"), {"-d", "emu:seed=67", "--serve", "tls:0", "--tls-cert", path("server.pem"),
                                 "--tls-key", path("server.key"), "--tls-ca", path("cas")});
  const int port = tls_port(feed.wait_for("serving on tls:"));
  {
    tls_client good(port, path("ca.pem"), path("good.pem"), path("good.key"));
    std::string bytes;
    EXPECT_EQ(good.read_blocking(bytes, 64), 64u);
  }
  {
    tls_client stranger(port, path("ca.pem"), path("stranger.pem"), path("stranger.key"));
    std::string bytes;
    EXPECT_EQ(stranger.read_blocking(bytes, 64), 0u);
  }
  feed.wait_for("refused in the handshake: certificate refused: unable to get local issuer");
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(), 0);
}

// zuv_feed() runs the program until it ends, so each case has to give up by itself with status 1
// and name its cause.
TEST_F(share_tls_e2e, a_tls_listener_that_cannot_be_set_up_is_refused_before_the_device_is_opened) {
  std::ofstream(path("secret.key")) << "SECRET-KEY-MATERIAL\n";
  const struct {
    std::vector<std::string> serve;
    std::string key;
    const char* error;
  } cases[] = {
      {{"--serve", "tls:0.0.0.0:0"}, path("server.key"), "is not a loopback address; give --allow-remote"},
      {{"--serve", "tls:example.org:443"}, path("server.key"), "HOST a numeric address or localhost"},
      {{"--serve", "tls:0"}, path("missing.key"), "cannot use the private key .*missing\\.key"},
      {{"--serve", "tls:0"}, path("secret.key"), "cannot use the private key .*secret\\.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serve[1] + " " + c.key);
    std::vector<std::string> arguments = {"-d", "emu:seed=64"};
    arguments.insert(arguments.end(), c.serve.begin(), c.serve.end());
    arguments.insert(arguments.end(), {"--tls-cert", path("server.pem"), "--tls-key", c.key, "--tls-ca", path("ca.pem")});
    const process_result r = zuv_feed(arguments, 60000);
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_TRUE(std::regex_search(r.errors, std::regex(c.error))) << r.errors;
    EXPECT_EQ(r.errors.find("SECRET"), std::string::npos) << r.errors;
    // The feed logs " open:" when it opens a device, the line the SIGHUP test counts, so its
    // absence shows that the device was not reached.
    EXPECT_EQ(r.errors.find(" open:"), std::string::npos) << r.errors;
  }
}

}  // namespace
