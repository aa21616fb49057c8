// The es-stream transport on loopback: receivers that are plain sockets written here, Python's ssl
// and openssl s_client for TLS, and the signaling server's real relay (or a scripted one for the
// answers a real relay never gives).
#include "es/es_transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "es/es_frame_queue.hpp"
#include "es_descriptors.hpp"
#include "ess1_client.hpp"
#include "lumora/core/fd.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/esstream.hpp"
#include "lumora/signaling/relay.hpp"
#include "lumora/signaling/tokens.hpp"
#include "scripted_receiver.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
namespace esstream = media::esstream;
using namespace std::chrono_literals;
using esstream::Track;
using test::block_on;
using test::Client;
using test::port_binds;
using tcp = asio::ip::tcp;

// Bounds the waits that should succeed: long enough for a loaded machine, yet a missing event or
// line still ends the test.
constexpr auto kWait = 10s;
// The control frames of `control_text` that one 16 KiB read of the transport holds.
constexpr std::uint32_t kReadChunkFrames = 16'384 / 100;

// The sequence number is repeated in the timestamp and in the payload bytes, so a mixed-up frame
// shows in a comparison: seq 2 gives pts 2000 and a payload of bytes 2. The payload byte is the
// low 8 bits, so seq 256 fills with 0.
media::OutgoingFrame frame(Track track, std::uint32_t seq, std::size_t size = 100, bool key = false) {
  return {.track = track,
          .flags = key ? esstream::kKeyFrameFlags : std::uint8_t{0},
          .seq = seq,
          .pts = seq * 1000ull,
          .payload = std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(seq))};
}
media::OutgoingFrame key(std::uint32_t seq, std::size_t size = 100) {
  return frame(Track::Video, seq, size, true);
}

// Builds the complete wire frame, header included, as a receiver would write it. The text goes in
// as it stands, so callers can send what is no valid message.
std::vector<std::uint8_t> control_frame(std::string_view text, std::uint32_t seq = 0) {
  return esstream::encode_frame(Track::Control, 0, seq, 0,
                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A valid message as bare JSON, without the frame header. `kReadChunkFrames` counts on its frames
// being at least 100 bytes long: 16384 / 100 gives 163.
std::string control_text() {
  return protocol::Message::create(protocol::StatsPayload{.decoder = "test"}).to_json();
}

// Port 0 lets the system pick a free port, which the tests read back from `Running::port()`.
EsTransportConfig plain() { return {.bind = {asio::ip::address_v4::loopback(), 0}, .tls = false}; }

// Keeps the two halves of a started transport apart: `shutdown()` moves the transport away, while
// `events` stays and can still be read for what the shutdown itself reported.
struct Running {
  EsTransport transport;
  Receiver<EsTransportEvent> events;
  std::uint16_t port() const { return transport.local_addr().port(); }

  // Takes the next event and insists on its kind. An event of another kind throws instead of being
  // skipped, so a row of `expect` calls also checks the order and that nothing came in between.
  template <class T>
  T expect(std::chrono::milliseconds timeout = kWait) {
    // No event within the timeout throws, which gtest reports as a failure of the running test.
    auto e = events.recv_for(timeout);
    if (!e) throw std::runtime_error("no event");
    if (!std::holds_alternative<T>(*e))
      throw std::runtime_error("another event, index " + std::to_string(e->index()));
    return std::get<T>(std::move(*e));
  }
  // Blocks until the asynchronous shutdown has finished. It consumes the transport, so nothing may
  // send through it afterwards, from any thread.
  void shutdown() { block_on(EsTransport::shutdown(std::move(transport))); }
};

// Turns a failed start into an exception, as most tests can do nothing without a transport. The
// test that wants the error itself calls `EsTransport::start` directly.
Running start(EsTransportConfig config) {
  auto started = EsTransport::start(std::move(config));
  if (!started) throw std::runtime_error(started.error().to_string());
  return Running{std::move(started->object), std::move(started->events)};
}

// Measured on the steady clock, so a change of the system time cannot disturb the bounds; the
// result is cut down to whole milliseconds.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// The client side of a TLS handshake on a connected socket, and nothing after it.
class TlsHandshake {
 public:
  // Both pointers are null when `run` was never called, as in the cases without TLS of the stall
  // test. `SSL_set_fd` leaves the descriptor with its owner, so freeing the session does not close
  // the socket.
  ~TlsHandshake() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  // True once the handshake is complete. Call it once per object, as the destructor frees just the
  // last context and session.
  bool run(int fd) {
    // The limit stays on the socket, so it bounds the later reads in `frames` as well as the
    // handshake: a silent server makes them fail instead of blocking the test for good.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // No trusted roots are loaded here, so checking the certificate would fail the handshake;
    // these tests look at the stream and not at the chain of trust.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    return SSL_connect(ssl_) == 1;
  }
  // The frames read after the handshake, up to `count` of them or the first failure.
  std::vector<esstream::EsFrame> frames(std::size_t count) {
    // The reader lives across the loop because a frame can span several reads: a payload of 40,000
    // bytes does not fit one TLS record of at most 16 KiB.
    esstream::FrameReader reader;
    std::vector<esstream::EsFrame> out;
    std::vector<std::uint8_t> buf(1 << 16);
    while (out.size() < count) {
      const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      // A close, an error and the receive timeout all end the loop here. The caller tells a short
      // result from a whole one by its size.
      if (n <= 0) break;
      reader.push({buf.data(), static_cast<std::size_t>(n)});
      for (;;) {
        auto f = reader.next_frame();
        // Two different ends of the inner loop: `!f` is a framing error, `!*f` means the bytes so
        // far hold no further complete frame and more must be read.
        if (!f || !*f) break;
        out.push_back(std::move(**f));
      }
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Walks one queue through its states: no receiver, a receiver waiting for its first key frame,
// media flowing, and the receiver gone. Controls are exempt from the wait for a key frame, since
// they do not depend on earlier video.
TEST(EsFrameQueue, DropsWithoutAReceiverAndUpToTheFirstKeyFrame) {
  EsFrameQueue q(1000);
  std::vector<media::OutgoingFrame> out;
  EXPECT_EQ(q.push(key(0)), EsFrameQueue::Pushed::dropped) << "nobody connected";
  q.connect();
  EXPECT_EQ(q.push(frame(Track::Video, 1)), EsFrameQueue::Pushed::dropped);
  EXPECT_EQ(q.push(frame(Track::Audio, 0)), EsFrameQueue::Pushed::dropped);
  // Queued although no key frame has come yet, and therefore first in the batch taken below.
  EXPECT_EQ(q.push(frame(Track::Control, 0)), EsFrameQueue::Pushed::queued);
  EXPECT_EQ(q.push(key(2)), EsFrameQueue::Pushed::queued);
  EXPECT_EQ(q.push(frame(Track::Audio, 1)), EsFrameQueue::Pushed::queued);
  ASSERT_TRUE(q.take(out, 1 << 20));
  // The dropped video 1 and audio 0 leave no trace: what remains is the control, key frame 2 and
  // audio 1, in the order they were pushed.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].track, Track::Control);
  EXPECT_EQ(out[1], key(2));
  EXPECT_EQ(out[2], frame(Track::Audio, 1));
  q.disconnect();
  // Disconnecting closes the queue for key frames too, and the `take` after it reports the end by
  // returning false.
  EXPECT_EQ(q.push(key(3)), EsFrameQueue::Pushed::dropped);
  EXPECT_FALSE(q.take(out, 1 << 20));
}

TEST(EsFrameQueue, OverflowDropsWhatWaitsUpToTheNextKeyFrameAndControlsCountAgainstTheLimit) {
  EsFrameQueue q(1000);
  std::vector<media::OutgoingFrame> out;
  q.connect();
  // The sums against the limit of 1000: 100 for this control and 800 for the key frame make 900. A
  // control of 101 bytes would make 1001 and is dropped; one of 100 makes exactly 1000 and still
  // fits.
  EXPECT_EQ(q.push(frame(Track::Control, 0)), EsFrameQueue::Pushed::queued);
  EXPECT_EQ(q.push(key(0, 800)), EsFrameQueue::Pushed::queued);
  EXPECT_EQ(q.push(frame(Track::Control, 1, 101)), EsFrameQueue::Pushed::dropped)
      << "an answer that does not fit is dropped, and the media stays";
  EXPECT_EQ(q.push(frame(Track::Control, 2)), EsFrameQueue::Pushed::queued) << "one that fits goes";
  // The two queued controls of 100 bytes each; the dropped one is not counted.
  EXPECT_EQ(q.control_bytes(), 200u);
  ASSERT_TRUE(q.take(out, 1 << 20));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].seq, 2u);
  EXPECT_EQ(q.control_bytes(), 0u);
  // Ten controls of 100 bytes fill the limit and the other 90 are dropped. Without this a receiver
  // that never reads could make the answers to it pile up.
  for (std::uint32_t i = 0; i < 100; ++i) q.push(frame(Track::Control, 3 + i));
  EXPECT_EQ(q.control_bytes(), 1000u) << "controls alone are held to the limit too";
  q.take(out, 1 << 20);

  // Without this exception a key frame larger than the whole limit could never be sent, and the
  // stream could not start or resume.
  EXPECT_EQ(q.push(key(1, 2000)), EsFrameQueue::Pushed::queued)
      << "one frame into an empty queue always fits";
  EXPECT_EQ(q.push(frame(Track::Control, 0)), EsFrameQueue::Pushed::dropped);
  // This push finds 2000 bytes waiting, so the waiting key frame and the new frame are both given
  // up. The queue then refuses media until the next key frame.
  EXPECT_EQ(q.push(frame(Track::Video, 1)), EsFrameQueue::Pushed::overflow);
  EXPECT_EQ(q.push(frame(Track::Control, 0)), EsFrameQueue::Pushed::queued);
  // `queued_bytes` counts media alone: a control of 100 bytes has just been queued and the value
  // is still 0.
  EXPECT_EQ(q.queued_bytes(), 0u);
  // The `overflow` answer comes once per gap and later frames are plain `dropped`, so a caller
  // that asks for a key frame on overflow does not repeat the request for each lost frame.
  EXPECT_EQ(q.push(frame(Track::Video, 2)), EsFrameQueue::Pushed::dropped) << "asked once";
  EXPECT_EQ(q.push(frame(Track::Audio, 0)), EsFrameQueue::Pushed::dropped);
  EXPECT_EQ(q.push(key(3)), EsFrameQueue::Pushed::queued);
  ASSERT_TRUE(q.take(out, 1 << 20));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].track, Track::Control);
  EXPECT_EQ(out[1], key(3));

  // A key frame that overflows replaces what waited and needs no request.
  EXPECT_EQ(q.push(frame(Track::Video, 4, 900)), EsFrameQueue::Pushed::queued);
  // 900 bytes waiting and 900 more exceed 1000, so video 4 goes. The answer is `queued` and not
  // `overflow`, because the stream can already resume from this frame.
  EXPECT_EQ(q.push(key(5, 900)), EsFrameQueue::Pushed::queued);
  ASSERT_TRUE(q.take(out, 1 << 20));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], key(5, 900));
}

// The budget bounds a batch, not a frame. Sizes here are payload bytes; the frame header is not
// counted.
TEST(EsFrameQueue, TakesBatchesInOrderUpToTheByteBudget) {
  EsFrameQueue q(1 << 20);
  std::vector<media::OutgoingFrame> out;
  q.connect();
  q.push(key(0, 5000));
  for (std::uint32_t i = 1; i <= 4; ++i) q.push(frame(Track::Video, i, 1000));
  ASSERT_TRUE(q.take(out, 2500));
  ASSERT_EQ(out.size(), 1u) << "a frame larger than the budget still goes, alone";
  // `take` replaces what `out` held, hence two frames and not three. Two of 1000 bytes fit the
  // budget of 2500, a third would make 3000; the two left behind are the 2000 bytes checked below.
  ASSERT_TRUE(q.take(out, 2500));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].seq, 2u);
  EXPECT_EQ(q.queued_bytes(), 2000u);
}

TEST(EsTransport, OnlyAConnectedReceiverGetsFramesAndItStartsWithAKeyFrame) {
  // Installed before the start, as the lines checked next are logged while the transport comes up.
  log::Capture capture;
  auto t = start(plain());
  EXPECT_TRUE(capture.contains("es-stream поднят без TLS: допустимо только в тестах (NFR-020)"));
  EXPECT_TRUE(capture.contains(fmt::format("es-stream слушает local_addr=127.0.0.1:{} tls=false", t.port())));
  // `send` returns true for an overflow, where a key frame is wanted. A frame dropped for lack of
  // a receiver gives false, just like a queued one.
  EXPECT_FALSE(t.transport.send(key(0))) << "no receiver yet: dropped";

  Client c(t.port());
  // Wait for this event before sending: a frame sent while nobody is connected is dropped, and the
  // reads below would then miss it.
  EXPECT_TRUE(t.expect<es_transport_event::Connected>().peer.starts_with("127.0.0.1:"));
  // This frame and the audio after it come before the first key frame and are dropped, so the
  // receiver's first frame is number 2.
  t.transport.send(frame(Track::Video, 1));
  t.transport.send(frame(Track::Audio, 0));
  t.transport.send(key(2, 50'000));
  t.transport.send(frame(Track::Audio, 1));
  t.transport.send(frame(Track::Video, 3));
  auto ack = control_frame(control_text());
  // The payload without its 23-byte header: the transport writes the header itself, and passing
  // the encoded frame would put a second one inside the payload.
  t.transport.send({.track = Track::Control, .payload = {ack.begin() + 23, ack.end()}});

  std::vector<std::pair<Track, std::uint32_t>> got;
  // Six frames were sent and four arrive. The order across tracks is the order of the `send`
  // calls.
  for (int i = 0; i < 4; ++i) {
    auto f = c.next();
    ASSERT_TRUE(f) << i;
    got.emplace_back(f->track, f->seq);
    if (i == 0) {
      EXPECT_EQ(f->flags, esstream::kKeyFrameFlags);
      EXPECT_EQ(f->pts, 2000u);
      EXPECT_EQ(f->payload.size(), 50'000u);
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<Track, std::uint32_t>>{
                     {Track::Video, 2}, {Track::Audio, 1}, {Track::Video, 3}, {Track::Control, 0}}));

  c.close();
  EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason, "телевизор закрыл соединение");
  EXPECT_FALSE(t.transport.send(key(4))) << "between receivers: dropped";
  Client next(t.port());
  t.expect<es_transport_event::Connected>();
  // The new receiver starts over: although key frame 2 went to the one before it, this frame is
  // dropped until a key frame is sent for the new connection.
  t.transport.send(frame(Track::Video, 5));
  t.transport.send(key(6));
  auto f = next.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 6u) << "nothing from before this receiver";
  t.shutdown();
}

TEST(EsTransport, ControlFramesBecomeMessagesAndOtherInputIsIgnored) {
  log::Capture capture;
  auto t = start(plain());
  Client c(t.port());
  t.expect<es_transport_event::Connected>();

  c.send(control_frame(control_text()));
  auto control = t.expect<es_transport_event::Control>();
  EXPECT_EQ(control.message.message_type(), "stats");

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The valid part ends after
  // the brace, which gives the "1 bytes from index 1" of the expected text.
  const std::uint8_t not_utf8[] = {'{', 0xC3, 0x28, '}'};
  c.send(esstream::encode_frame(Track::Control, 0, 1, 0, not_utf8));
  EXPECT_EQ(t.expect<es_transport_event::BadControl>().error,
            "invalid utf-8 sequence of 1 bytes from index 1");
  // Well-formed JSON whose type is unknown. Like the bad UTF-8 it costs one `BadControl` event and
  // not the connection: the same client goes on sending below.
  c.send(
      control_frame(R"({"id":"8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a01","ts":1,"type":"shout","payload":{}})"));
  EXPECT_EQ(t.expect<es_transport_event::BadControl>().error, "unknown message type: shout");
  // Media from a receiver is well framed but unexpected: it is logged and raises no event, or the
  // `Control` events expected further down would not be the next ones.
  c.send(esstream::encode_frame(Track::Video, 3, 0, 0, not_utf8));
  c.send(esstream::encode_frame(Track::Audio, 0, 0, 0, not_utf8));
  // Split across writes, and several in one: the reader reassembles them.
  auto two = control_frame(control_text());
  auto second = control_frame(control_text());
  two.insert(two.end(), second.begin(), second.end());
  // Ten bytes are less than the 23-byte header, and the pause makes it likely that they are read
  // on their own. The second write then holds the rest of one frame and the whole of the next.
  c.send({two.data(), 10});
  std::this_thread::sleep_for(20ms);
  c.send({two.data() + 10, two.size() - 10});
  t.expect<es_transport_event::Control>();
  t.expect<es_transport_event::Control>();
  // Checked after the two `Control` events on purpose: the media frames were sent earlier on the
  // same connection, so they have been handled by now.
  EXPECT_TRUE(capture.contains("неожиданный трек от приёмника track=Video"));
  EXPECT_TRUE(capture.contains("неожиданный трек от приёмника track=Audio"));
  t.shutdown();
}

// A receiver sending controls faster than the run task takes them is held back by TCP: the events
// waiting stay bounded, and none is lost.
TEST(EsTransport, ControlsWaitingForTheRunTaskAreBounded) {
  // Far more than the event queue holds, so the sender is sure to pass the bound of 256 events.
  constexpr std::uint32_t kControls = 5000;
  auto t = start(plain());
  Client c(t.port());
  t.expect<es_transport_event::Connected>();
  // The flood needs a thread of its own: once the transport stops reading, the socket buffers can
  // fill up and `send` then blocks until events are taken.
  std::thread flood([&] {
    for (std::uint32_t i = 0; i < kControls; ++i) c.send(control_frame(control_text(), i));
  });
  // Time for the transport to fill its event queue while nobody takes from it. The count after it
  // must stay below 256 + 163 = 419.
  std::this_thread::sleep_for(500ms);
  std::uint32_t controls = 0;
  while (t.events.try_recv()) ++controls;
  // What was read beyond the bound is one read's worth.
  EXPECT_LT(controls, 256u + kReadChunkFrames) << "nobody took them, and they kept coming";
  // Taking events lets the transport read again, which in turn frees the blocked sender; the rest
  // of the 5000 must then arrive.
  while (controls < kControls) {
    auto e = t.events.recv_for(kWait);
    if (!e || !std::holds_alternative<es_transport_event::Control>(*e)) break;
    ++controls;
  }
  EXPECT_EQ(controls, kControls);
  // Joined after the draining: before it, the thread could still be blocked on a full socket and
  // the join would not return.
  flood.join();
  t.shutdown();
}

TEST(EsTransport, FramingViolationsEndTheConnectionAndTheNextReceiverIsServed) {
  auto t = start(plain());
  // Spoils one byte of a valid frame. Offsets 0 to 3 hold the signature, 4 the version, 5 the
  // track and 6 the flags.
  auto header = [](std::size_t at, std::uint8_t value) {
    auto f = control_frame("{}");
    f[at] = value;
    return f;
  };
  auto too_long = control_frame("{}");
  // Bytes 19 to 22 hold the payload length, highest byte first. For "{}" they are 00 00 00 02;
  // with both changes they read 01 00 00 01, which is 16777217 and one above the limit. The header
  // alone must be refused, as no such payload follows.
  too_long[19] = 0x01;
  too_long[22] = 0x01;  // 16777217
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {header(3, '2'), "неверная сигнатура кадра: ожидалось ESS1"},
      {header(4, 2), "неподдерживаемая версия протокола: 2"},
      {header(5, 3), "неизвестный трек: 3"},
      {header(6, 4), "неизвестные биты flags: 0x04"},
      {header(6, 0xF3), "неизвестные биты flags: 0xf3"},
      {too_long, "длина полезной нагрузки 16777217 превышает предел 16777216"},
  };
  for (const auto& [bytes, text] : cases) {
    // A new client for each case: that it connects at all shows that the violation before it ended
    // one connection and not the transport.
    Client c(t.port());
    t.expect<es_transport_event::Connected>();
    c.send(bytes);
    EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason, "нарушение протокола es-stream: " + text);
    // The event alone would not show that the socket was really closed; the peer has to see it
    // too.
    EXPECT_TRUE(c.closed_by_peer());
  }
  t.shutdown();
}

// Receivers are served in turn. The kernel completes the second connection by itself, so its
// `connect` succeeds long before the transport accepts it.
TEST(EsTransport, OneReceiverAtATime) {
  auto t = start(plain());
  Client first(t.port());
  t.expect<es_transport_event::Connected>();
  Client second(t.port());  // completes in the listen backlog
  EXPECT_FALSE(t.events.recv_for(300ms)) << "not accepted while the first is served";
  t.transport.send(key(0));
  ASSERT_TRUE(first.next());
  first.close();
  // The order matters: the first receiver's end is reported before the second is announced.
  t.expect<es_transport_event::Disconnected>();
  t.expect<es_transport_event::Connected>();
  // Sent after the second `Connected`, as an earlier frame would be dropped. Frame 0 went to the
  // first receiver and must not show up here.
  t.transport.send(key(1));
  auto f = second.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 1u);
  t.shutdown();
}

// Frames out and control frames in at full speed at once: the reader and the writer never wait
// for each other, and nothing is lost on either side.
TEST(EsTransport, FullDuplexLosesNothing) {
  // Sent in each direction, by two threads, while this thread reads the frames.
  constexpr std::uint32_t kFrames = 3000;
  auto config = plain();
  // The frames add up to about 9 MB, so with a limit of 1 GiB none can be dropped for overflow,
  // and a missing one means a real loss.
  config.queue_limit_bytes = 1u << 30;
  auto t = start(config);
  Client c(t.port());
  t.expect<es_transport_event::Connected>();
  std::thread in([&] {
    for (std::uint32_t i = 0; i < kFrames; ++i) c.send(control_frame(control_text(), i));
  });
  std::thread out([&] {
    // The key frame goes first, or all the frames after it would be dropped.
    t.transport.send(key(0, 30'000));
    for (std::uint32_t i = 1; i < kFrames; ++i)
      t.transport.send(frame(i % 3 ? Track::Video : Track::Audio, i, 3000));
  });
  std::uint32_t received = 0;
  for (; received < kFrames; ++received) {
    auto f = c.next();
    // Audio and video share one run of numbers here, so a single comparison finds a loss or a swap
    // on either track, and `received` then names the place.
    if (!f || f->seq != received) break;
  }
  EXPECT_EQ(received, kFrames);
  // The controls are taken only after the frames. Meanwhile the event queue is full and reading is
  // held back, which must not stop the writer.
  std::uint32_t controls = 0;
  while (controls < kFrames) {
    auto e = t.events.recv_for(kWait);
    if (!e || !std::holds_alternative<es_transport_event::Control>(*e)) break;
    ++controls;
  }
  EXPECT_EQ(controls, kFrames);
  in.join();
  out.join();
  t.shutdown();
}

TEST(EsTransport, AReceiverThatFallsBehindLosesFramesUpToTheNextKeyFrame) {
  log::Capture capture;
  auto config = plain();
  // Room for ten waiting frames of 20,000 bytes.
  config.queue_limit_bytes = 200'000;
  auto t = start(config);
  Client c(t.port());
  t.expect<es_transport_event::Connected>();
  // The receiver reads nothing: once the socket buffers are full the queue grows to its limit.
  bool overflowed = false;
  std::uint32_t seq = 0;
  // The cap ends the loop even if no overflow is ever reported; the assertion after it then fails.
  while (!overflowed && seq < 20'000) {
    // A true result means the queue overflowed on this frame and now waits for a key frame.
    overflowed = t.transport.send(seq % 100 == 0 ? key(seq, 20'000) : frame(Track::Video, seq, 20'000));
    ++seq;
  }
  ASSERT_TRUE(overflowed);
  EXPECT_TRUE(capture.contains("es-stream: приёмник не успевает, кадры до следующего ключевого отброшены"));
  // `seq` was already advanced, so the frame that overflowed is the one before it.
  const std::uint32_t lost_at = seq - 1;
  // Falls into the gap: it is no key frame, so it must not arrive. The key frame sent next closes
  // the gap.
  t.transport.send(frame(Track::Video, seq++, 20'000));
  t.transport.send(key(seq, 20'000));
  const std::uint32_t resumed = seq;
  // The receiver starts reading now. First come the frames that had left the queue before the
  // overflow, numbered from 0 without a hole, then a single jump to `resumed`.
  std::uint32_t expected = 0;
  for (;;) {
    auto f = c.next(2s);
    ASSERT_TRUE(f) << "the key frame after the gap never came";
    if (f->seq != expected) {
      // The gap begins before the frame that overflowed, since the frames waiting ahead of it were
      // thrown out with it.
      EXPECT_LT(expected, lost_at);
      EXPECT_EQ(f->seq, resumed) << "after the gap comes the next key frame";
      EXPECT_EQ(f->flags, esstream::kKeyFrameFlags);
      break;
    }
    ++expected;
  }
  t.shutdown();
}

TEST(EsTransport, ShutdownWhileWaitingOrServingFreesThePortAtOnce) {
  log::Capture capture;
  // First case: nobody is connected and the transport waits for a receiver. That wait has to be
  // broken off, as no connection is coming to end it.
  auto t = start(plain());
  const auto port = t.port();
  auto t0 = std::chrono::steady_clock::now();
  t.shutdown();
  EXPECT_LT(since(t0), 1s);
  EXPECT_TRUE(testing::wait_until([&] { return capture.contains("es-stream остановлен"); }, 2s));
  EXPECT_TRUE(port_binds(port, asio::ip::address_v4::loopback()));

  // Second case: a receiver is being served and never closes by itself, so the shutdown has to end
  // the connection.
  auto u = start(plain());
  Client c(u.port());
  u.expect<es_transport_event::Connected>();
  t0 = std::chrono::steady_clock::now();
  u.shutdown();
  EXPECT_LT(since(t0), 1s);
  // The event is still there after the shutdown, and its text tells a stopped server from a
  // receiver that left.
  EXPECT_EQ(u.expect<es_transport_event::Disconnected>().reason, "остановка сервера");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(port_binds(u.port(), asio::ip::address_v4::loopback()));
}

// Under TLS a connection is the receiver's only once its handshake is done: a silent client, one
// that speaks no TLS and a port scan's connects are closed without being announced, each within
// the handshake's bound, and the receiver after them is.
TEST(EsTransport, UnderTlsOnlyAFinishedHandshakeMakesAReceiver) {
  log::Capture capture;
  auto config = plain();
  config.tls = true;
  // Short, so that the silent client is given up on soon; the same bound appears in the logged
  // reason.
  config.timings.tls_handshake = 300ms;
  auto t = start(config);
  {
    Client silent(t.port());
    EXPECT_TRUE(silent.closed_by_peer(5s));
  }
  // Polled, because the client may see its connection closed before the line is logged.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return capture.contains("es-stream: соединение без TLS закрыто peer=127.0.0.1:") &&
               capture.contains(R"(reason="TLS-рукопожатие: нет ответа за 300ms")");
      },
      5s));
  {
    Client garbage(t.port());
    // A valid frame of the stream, but sent in the clear, which is no TLS handshake.
    garbage.send(control_frame("{}"));
    EXPECT_TRUE(garbage.closed_by_peer(5s));
  }
  // Each client is destroyed at the end of its round, so these are 50 connections opened and left
  // without a byte.
  for (int i = 0; i < 50; ++i) Client scan(t.port());
  TlsHandshake receiver;
  Client c(t.port());
  ASSERT_TRUE(receiver.run(c.fd()));
  // The 52 connections before this one must have left no event: `expect` would throw on whatever
  // came first instead.
  EXPECT_EQ(t.expect<es_transport_event::Connected>().peer.rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(t.events.recv_for(300ms)) << "one receiver, one event";
  t.shutdown();
  EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason, "остановка сервера");

  // Default limit; the shutdown does not wait for a handshake under way, and reports nothing.
  auto u = start({.bind = {asio::ip::address_v4::loopback(), 0}, .tls = true});
  Client silent(u.port());
  // Gives the transport time to accept the client and begin the handshake, so that the shutdown
  // meets one under way.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  u.shutdown();
  EXPECT_LT(since(t0), 1s);
  EXPECT_TRUE(silent.closed_by_peer(2s));
  // A connection that was never announced is not reported as ended either.
  EXPECT_FALSE(u.events.recv_for(100ms));
  EXPECT_TRUE(port_binds(u.port(), asio::ip::address_v4::loopback()));
}

TEST(EsTransport, TlsCertificateNamesTheHostsGiven) {
  auto t = start({.bind = {asio::ip::address_v4::loopback(), 0},
                  .tls = true,
                  .cert_hosts = {"localhost", "127.0.0.1", "192.168.1.20", "relay.example"}});
  // With its input at /dev/null `s_client` finishes the handshake, prints the certificate and
  // leaves. The second command prints the names in it: addresses must appear as IP entries, the
  // other hosts as DNS entries, in the order given.
  auto shown = testing::run({"sh", "-c",
                             fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | "
                                         "openssl x509 -noout -ext subjectAltName",
                                         t.port())},
                            {.capture_stdout = true});
  EXPECT_NE(shown.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20, DNS:relay.example"),
            std::string::npos)
      << shown.out;
  // The `s_client` run was a receiver like any other, as its handshake was completed: it is
  // announced and its end reported.
  t.expect<es_transport_event::Connected>();
  t.expect<es_transport_event::Disconnected>();
  // TLS 1.2 as well as 1.3.
  auto old = testing::run(
      {"sh", "-c", fmt::format("openssl s_client -tls1_2 -connect 127.0.0.1:{} </dev/null 2>&1", t.port())},
      {.capture_stdout = true});
  EXPECT_NE(old.out.find("Protocol  : TLSv1.2"), std::string::npos) << old.out;
  t.shutdown();
}

// Python's ssl as the receiver: frames out and a control in over one TLS connection.
TEST(EsTransport, TlsReceiverInPython) {
  auto t = start({.bind = {asio::ip::address_v4::loopback(), 0}, .tls = true, .cert_hosts = {"127.0.0.1"}});
  testing::Process receiver(
      {"/usr/bin/python3", LUMORA_ESS1_RECEIVER, "--connect", fmt::format("127.0.0.1:{}", t.port()), "--tls",
       "--frames", "5", "--control", "idr"},
      {.capture_stdout = true});
  // The script's first line; the frames are sent after this and after the transport's own
  // `Connected`, so none is dropped.
  ASSERT_EQ(receiver.read_line(kWait), R"({"event": "connected"})");
  t.expect<es_transport_event::Connected>();
  t.transport.send(key(0, 40'000));
  for (std::uint32_t i = 1; i < 5; ++i) t.transport.send(frame(Track::Video, i, 5000));
  auto control = t.expect<es_transport_event::Control>();
  auto& payload = std::get<protocol::ControlPayload>(control.message.body);
  EXPECT_EQ(payload.cmd, protocol::ControlCmd::idr);
  // The answer carries the `request_id` of the command received, which ties it to that request.
  auto ack =
      protocol::Message::create(protocol::ControlAckPayload{payload.request_id, protocol::ControlStatus::ok});
  auto text = ack.to_json();
  t.transport.send({.track = Track::Control, .payload = {text.begin(), text.end()}});

  std::vector<std::string> lines;
  // Reads up to the script's final word. An "error" line ends the loop as well, so that the
  // failure shows the last line instead of a timeout.
  while (auto line = receiver.read_line(kWait)) {
    lines.push_back(*line);
    if (line->find(R"("event": "done")") != std::string::npos ||
        line->find(R"("event": "error")") != std::string::npos)
      break;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"event": "done"})");
  // Counts the five video frames. The answer travels on the control track and is not among them.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.find(R"("track": 0)") != std::string::npos; }),
            5);
  EXPECT_EQ(receiver.wait_for(kWait), 0);
  EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason, "телевизор закрыл соединение");
  t.shutdown();
}

// Over TLS too, frames out and controls in at once, each control answered while frames flow.
TEST(EsTransport, TlsFullDuplexInPython) {
  constexpr int kControls = 100;
  constexpr std::uint32_t kFrames = 1500;
  auto config = EsTransportConfig{.bind = {asio::ip::address_v4::loopback(), 0}, .tls = true};
  // 40,000 bytes and 1499 frames of 8000 make about 12 MB, well below this limit: nothing may be
  // dropped for overflow.
  config.queue_limit_bytes = 1u << 30;
  auto t = start(config);
  std::vector<std::string> argv{
      "/usr/bin/python3", LUMORA_ESS1_RECEIVER,   "--connect", fmt::format("127.0.0.1:{}", t.port()), "--tls",
      "--frames",         std::to_string(kFrames)};
  // One pair of arguments for each command, 100 in all; each must come back as a `Control` event
  // below.
  for (int i = 0; i < kControls; ++i) argv.insert(argv.end(), {"--control", "idr"});
  testing::Process receiver(argv, {.capture_stdout = true});
  t.expect<es_transport_event::Connected>();
  // `send` is called from this thread and from the main one at the same time, so media and answers
  // mix on one connection.
  std::thread frames([&] {
    t.transport.send(key(0, 40'000));
    for (std::uint32_t i = 1; i < kFrames; ++i) t.transport.send(frame(Track::Video, i, 8000));
  });
  for (int answered = 0; answered < kControls; ++answered) {
    auto control = t.expect<es_transport_event::Control>();
    auto ack =
        protocol::Message::create(
            protocol::ControlAckPayload{std::get<protocol::ControlPayload>(control.message.body).request_id,
                                        protocol::ControlStatus::ok})
            .to_json();
    t.transport.send({.track = Track::Control,
                      .seq = static_cast<std::uint32_t>(answered),
                      .payload = {ack.begin(), ack.end()}});
  }
  // All frames are handed over before the script's output is read to its end; its last line must
  // then be "done".
  frames.join();
  std::optional<std::string> last;
  while (auto line = receiver.read_line(kWait)) last = line;
  EXPECT_EQ(last, R"({"event": "done"})");
  EXPECT_EQ(receiver.wait_for(kWait), 0);
  t.shutdown();
}

// Under TLS the frames go in full records, their pieces sealed where they lie or, what fills no
// record, gathered: every byte of every size arrives in order, around each record boundary, in
// batches and one at a time.
TEST(EsTransport, UnderTlsFramesOfEverySizeArriveWhole) {
  // The most plaintext one TLS record can carry.
  constexpr std::size_t kRecord = 16'384;
  // Payload sizes chosen around the record boundary. With its 23-byte header a payload of 16,361
  // fills a record exactly, while one of 16,384 spills 23 bytes into the next. Size 0 is a frame
  // of a header alone, and the tiny ones are those that get gathered.
  const std::vector<std::size_t> sizes{0,       1,           100,         kRecord - esstream::kHeaderSize,
                                       kRecord, kRecord + 1, 3 * kRecord, 3 * kRecord - 1,
                                       100'000, 2,           40'000,      kRecord - 1};
  auto config = plain();
  config.tls = true;
  // Nothing is read until all 24 frames are sent, so the transport has to hold what the socket
  // does not take.
  config.queue_limit_bytes = 1u << 30;
  auto t = start(config);
  Client c(t.port());
  TlsHandshake receiver;
  ASSERT_TRUE(receiver.run(c.fd()));
  t.expect<es_transport_event::Connected>();
  std::vector<media::OutgoingFrame> sent;
  for (int round = 0; round < 2; ++round)
    for (std::size_t size : sizes) {
      const auto seq = static_cast<std::uint32_t>(sent.size());
      auto f = frame(seq % 2 ? Track::Audio : Track::Video, seq, 0, seq == 0);
      // The bytes change with the position and with the frame, unlike the even fill of `frame`:
      // number 1 starts 31, 38, 45. A piece that is lost, repeated or swapped therefore shows.
      for (std::size_t i = 0; i < size; ++i) f.payload.push_back(static_cast<std::uint8_t>(seq * 31 + i * 7));
      sent.push_back(f);
      t.transport.send(std::move(f));
      // The first round one frame to a batch, the second all at once.
      if (round == 0) std::this_thread::sleep_for(20ms);
    }
  auto got = receiver.frames(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].seq, sent[i].seq);
    EXPECT_EQ(got[i].track, sent[i].track);
    EXPECT_EQ(got[i].pts, sent[i].pts);
    // Compared inside `EXPECT_TRUE` so that a failure prints the two sizes and not up to 100,000
    // bytes.
    EXPECT_TRUE(got[i].payload == sent[i].payload)
        << got[i].payload.size() << " bytes of " << sent[i].payload.size();
  }
  t.shutdown();
}

TEST(EsTransport, BindFailureIsTheStartsError) {
  auto t = start(plain());
  auto config = plain();
  // The port the first transport is still listening on, so the second bind must fail.
  config.bind.port(t.port());
  auto again = EsTransport::start(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Address already in use");
  t.shutdown();
}

TEST(EsTransport, AcceptFailuresBackOff) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own while checking";
#endif
  auto t = start(plain());
  // Every descriptor taken but the client's own: its connection cannot be accepted.
  Client c(::socket(AF_INET, SOCK_STREAM, 0));
  // From here on the process can open no descriptor, which is why the client's socket was created
  // before.
  test::AllDescriptorsTaken taken;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(t.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds all the same: the kernel completes the connection in the listen backlog, and it is
  // the accept that needs a new descriptor.
  ASSERT_EQ(::connect(c.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<std::string> errors;
  auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto e = t.events.recv_for(100ms);
    // A quiet 100 ms is normal here, as the pauses between attempts grow longer than that.
    if (!e) continue;
    ASSERT_TRUE(std::holds_alternative<es_transport_event::Error>(*e)) << e->index();
    errors.push_back(std::get<es_transport_event::Error>(*e).message);
  }
  // Given back before the checks, so the waiting connection can be accepted by a later attempt.
  taken.release();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "accept: Too many open files");
  // 100, 200, 400, 800 ms apart: a handful in 1.5 s, not a flood.
  EXPECT_LE(errors.size(), 6u);
  // An attempt may have failed just before the descriptors were given back.
  for (;;) {
    // The wait has to outlast the pause still running when the descriptors were freed.
    auto e = t.events.recv_for(3s);
    ASSERT_TRUE(e) << "no connection once descriptors were free";
    if (std::holds_alternative<es_transport_event::Connected>(*e)) break;
    ASSERT_TRUE(std::holds_alternative<es_transport_event::Error>(*e)) << e->index();
  }
  t.shutdown();
}

// --- relay mode --------------------------------------------------------------------------------

struct RealRelay {
  // Runs the signaling server's relay in this process. The pairing timeout is a parameter because
  // the stall test keeps a receiver waiting longer than the default allows.
  explicit RealRelay(std::chrono::milliseconds pair_timeout = 5s) {
    auto started = signaling::Relay::start(
        signaling::RelayConfig{.handshake_timeout = 2s, .pair_timeout = pair_timeout, .idle_timeout = 10s},
        tokens, std::make_shared<signaling::Metrics>());
    if (!started) throw std::runtime_error(started.error().to_string());
    relay.emplace(std::move(*started));
  }
  ~RealRelay() { block_on(signaling::Relay::shutdown(std::move(*relay))); }
  // Each token is issued for a new random UUID but with the same "424242", and that is enough for
  // a pc and a tv token to be paired.
  std::string token(protocol::Role role) const {
    return tokens->issue(Uuid::new_v4(), "424242", role)->token;
  }
  std::string addr() const { return fmt::format("127.0.0.1:{}", relay->addr().port()); }
  std::uint16_t port() const { return relay->addr().port(); }

  std::shared_ptr<signaling::TokenIssuer> tokens =
      std::make_shared<signaling::TokenIssuer>(signaling::TokenIssuer::ephemeral(3600));
  std::optional<signaling::Relay> relay;
};

// A "tv" at the relay that has said its hello.
std::unique_ptr<Client> tv_hello(const RealRelay& relay, std::unique_ptr<Client> c = nullptr) {
  // A caller may bring its own connection, such as one with a small receive buffer; otherwise a
  // normal one is opened.
  if (!c) c = std::make_unique<Client>(relay.port());
  // The hello is one line of JSON, and the newline ends it. The doubled braces are how fmt writes
  // single ones.
  std::string hello =
      fmt::format(R"({{"v":1,"role":"tv","token":"{}"}})", relay.token(protocol::Role::tv)) + "\n";
  c->send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
  return c;
}

// Reads the relay's answers up to "paired".
std::unique_ptr<Client> paired(std::unique_ptr<Client> c) {
  // "paired":false means that the other side is not there yet, so the loop reads on. An answer
  // with neither form, such as a refusal, throws with its text.
  for (;;) {
    std::string line = test::read_line(c->fd());
    if (line.find(R"("paired":true)") != std::string::npos) return c;
    if (line.find(R"("paired":false)") == std::string::npos) throw std::runtime_error("relay: " + line);
  }
}

// A "tv" at the relay: its hello, then the answers up to "paired".
std::unique_ptr<Client> tv_at(const RealRelay& relay, std::unique_ptr<Client> c = nullptr) {
  return paired(tv_hello(relay, std::move(c)));
}

// In relay mode the transport connects outwards, so no bind address is given. The short retry
// pause keeps the tests of repeated attempts quick.
EsTransportConfig via(std::string addr, std::string token) {
  EsTransportConfig c{.tls = false, .relay = RelayTarget{std::move(addr), std::move(token)}};
  c.timings.relay_retry = 200ms;
  return c;
}

TEST(EsTransportRelay, PairsWithAReceiverAndTriesAgainAtOnceAfterIt) {
  log::Capture capture;
  RealRelay relay;
  auto t = start(via(relay.addr(), relay.token(protocol::Role::pc)));
  // Nothing listens in this mode, so the local address is the unspecified one with port 0.
  EXPECT_EQ(t.transport.local_addr(), tcp::endpoint(asio::ip::address_v4::any(), 0));
  EXPECT_TRUE(capture.contains(fmt::format("es-stream через ретранслятор addr={} tls=false", relay.addr())));
  EXPECT_TRUE(capture.contains("es-stream поднят без TLS"));

  auto tv = tv_at(relay);
  // The peer is the relay's address: that is where the connection goes, whoever sits behind it.
  EXPECT_EQ(t.expect<es_transport_event::Connected>().peer, relay.addr());
  t.transport.send(key(0));
  auto f = tv->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 0u);
  tv->send(control_frame(control_text()));
  t.expect<es_transport_event::Control>();
  tv->close();
  EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason, "телевизор закрыл соединение");

  // The desktop waits at the relay again at once: the next receiver is paired without a pause.
  auto t0 = std::chrono::steady_clock::now();
  auto second = tv_at(relay);
  t.expect<es_transport_event::Connected>();
  EXPECT_LT(since(t0), 1s);
  t.shutdown();
  EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason, "остановка сервера");
  EXPECT_TRUE(
      testing::wait_until([&] { return capture.contains("es-stream через ретранслятор остановлен"); }, 2s));
}

TEST(EsTransportRelay, ARefusalIsAnErrorAndTheAttemptIsRepeated) {
  RealRelay relay;
  auto t = start(via(relay.addr(), "not-a-token"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(t.expect<es_transport_event::Error>().message,
            "ретранслятор: ретранслятор отказал: invalid-token");
  // The same error again shows a second attempt, and the time check after it shows the pause of
  // 200 ms before it.
  EXPECT_EQ(t.expect<es_transport_event::Error>().message,
            "ретранслятор: ретранслятор отказал: invalid-token");
  EXPECT_GE(since(t0), 200ms);
  t.shutdown();

  // A low loopback port where no listener is expected, and never the relay's own. The failed
  // connect must come back as an error event naming the address.
  auto unreachable = start(via(fmt::format("127.0.0.1:{}", relay.port() == 1 ? 2 : 1), "t"));
  EXPECT_TRUE(
      unreachable.expect<es_transport_event::Error>().message.starts_with("ретранслятор: 127.0.0.1:"));
  unreachable.shutdown();
}

TEST(EsTransportRelay, TheAnswersOfARelay) {
  const std::string paired = R"({"ok":true,"paired":true})"
                             "\n";
  // Builds a "paired" answer of exactly `size` bytes before its newline. For 4096 that is 32 bytes
  // of opening, 4062 of padding and the 2 that close it.
  auto padded = [](std::size_t size) {
    std::string line = R"({"ok":true,"paired":true,"pad":")";
    line.append(size - line.size() - 2, 'x');
    return line + "\"}\n";
  };
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> error;  // nothing: paired
  };
  // The second case has no "paired" at all and counts as still waiting. The padded pair pins the
  // limit: 4096 bytes are accepted, 4097 are not, the newline left out of the count.
  const std::vector<Case> cases = {
      {{R"({"ok":true,"paired":false})"
        "\n",
        paired},
       std::nullopt},
      {{R"({"ok":true})"
        "\n",
        paired},
       std::nullopt},
      {{padded(4096)}, std::nullopt},
      {{padded(4097)}, "ретранслятор: ответ ретранслятора длиннее 4096 байт"},
      {{R"({"ok":false})"
        "\n"},
       "ретранслятор: ретранслятор отказал: причина не названа"},
      {{R"({"ok":false,"error":"room-busy"})"
        "\n"},
       "ретранслятор: ретранслятор отказал: room-busy"},
      {{}, "ретранслятор: ретранслятор закрыл соединение до ответа"},
  };
  for (const auto& c : cases) {
    test::ScriptedReceiver relay([&](int fd) {
      for (const auto& l : c.lines) test::send_all(fd, l);
      // For a pairing that succeeds the connection is held until the transport closes it; in the
      // other cases the script simply ends, which for the one without lines is the whole answer.
      if (!c.error) test::wait_closed(fd);
    });
    auto t = start(via(relay.addr(), "T0K"));
    if (c.error) {
      EXPECT_EQ(t.expect<es_transport_event::Error>().message, *c.error);
    } else {
      t.expect<es_transport_event::Connected>();
    }
    t.shutdown();
    // Whatever the answer, the transport must have opened with this one line, its newline
    // included.
    EXPECT_EQ(relay.received(), R"({"v":1,"role":"pc","token":"T0K"})"
                                "\n");
  }
}

TEST(EsTransportRelay, ASilentRelayIsGivenUpOn) {
  // Takes the connection and never answers, so the transport's own limit has to end the attempt.
  test::ScriptedReceiver relay([](int fd) { test::wait_closed(fd); });
  auto config = via(relay.addr(), "T");
  config.timings.relay_answer = 300ms;
  auto t = start(config);
  EXPECT_EQ(t.expect<es_transport_event::Error>().message, "ретранслятор: ретранслятор не ответил за 300ms");
  t.shutdown();
}

// --- receivers that stop reading ---------------------------------------------------------------

// A socket with a small receive buffer, connected to `port` on loopback: it fills up soon.
std::unique_ptr<Client> small_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before `connect`, because the window offered to the peer is negotiated while the
  // connection is set up.
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  return std::make_unique<Client>(fd);
}

// A cast at about 4 Mbit/s (30 frames a second, a key frame each second and whenever a receiver
// connects, as the session asks for one); receiver A keeps its window closed, receiver B waits
// behind it. A is cut off once it has acknowledged nothing for the bound (5 s), however much the
// kernel still takes into its send buffer, and B reads its first frame within 6 s of A's stall:
// directly or through the relay, plain or under TLS. B is the Python receiver.
TEST(EsTransportStall, AReceiverWithItsWindowClosedGivesWayWithinSixSeconds) {
  struct Case {
    bool tls, relay;
  };
  for (const auto& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("tls={} relay={}", c.tls, c.relay));
    std::optional<RealRelay> relay;
    // B waits at the relay for as long as A's stall lasts, about 5 s; the default pairing timeout
    // of 5 s could end that wait first.
    if (c.relay) relay.emplace(30s);
    auto config = c.relay ? via(relay->addr(), relay->token(protocol::Role::pc)) : plain();
    config.tls = c.tls;
    auto t = start(config);

    auto a = c.relay ? tv_at(*relay, small_client(relay->port())) : small_client(t.port());
    TlsHandshake a_tls;
    if (c.tls) {
      // Under TLS the handshake must be done first, as `Connected` is not sent before it. After
      // that A reads nothing more.
      ASSERT_TRUE(a_tls.run(a->fd()));
    }
    t.expect<es_transport_event::Connected>();

    std::atomic<bool> key_now{true}, done{false};
    std::thread cast([&] {
      for (std::uint32_t seq = 0; !done; ++seq) {
        // The exchange comes first so that it clears the request each time. 16,000 bytes about 30
        // times a second are the 4 Mbit/s named above.
        const bool is_key = key_now.exchange(false) || seq % 30 == 0;
        t.transport.send(is_key ? key(seq, 16'000) : frame(Track::Video, seq, 16'000));
        std::this_thread::sleep_for(33ms);
      }
    });
    // Stops and joins the cast thread on the way out as well, since a failed assertion returns
    // early. It is declared after the transport and so runs before that is destroyed; destroying a
    // thread not yet joined would end the process.
    struct Join {
      std::atomic<bool>& done;
      std::thread& cast;
      void now() {
        // Only the first call joins, so the destructor does nothing after an explicit `now()`.
        if (!done.exchange(true)) cast.join();
      }
      ~Join() { now(); }
    } join{done, cast};

    const auto stall = std::chrono::steady_clock::now();
    // B is done after one frame. Its own timeout of 20 s is longer than the 15 s loop below, so
    // the test's bound decides.
    std::vector<std::string> b_args{
        "/usr/bin/python3", LUMORA_ESS1_RECEIVER, "--frames", "1", "--timeout", "20"};
    if (c.relay) {
      b_args.insert(b_args.end(), {"--relay", relay->addr(), "--token", relay->token(protocol::Role::tv)});
    } else {
      b_args.insert(b_args.end(), {"--connect", fmt::format("127.0.0.1:{}", t.port())});
    }
    if (c.tls) b_args.push_back("--tls");
    testing::Process b(b_args, {.capture_stdout = true});

    std::optional<std::string> gone;
    std::optional<std::chrono::milliseconds> first_frame;
    const auto end = stall + 15s;
    while (!first_frame && std::chrono::steady_clock::now() < end) {
      while (auto e = t.events.try_recv()) {
        if (auto* d = std::get_if<es_transport_event::Disconnected>(&*e)) {
          EXPECT_FALSE(gone) << "one receiver ended";
          gone = d->reason;
        } else if (std::holds_alternative<es_transport_event::Connected>(*e)) {
          // B can start with nothing but a key frame. The regular ones are about a second apart,
          // and waiting for the next could use up the margin between 5 and 6 s.
          key_now = true;
        }
      }
      // The short wait paces the loop, so events and B's output are both looked at about every 20
      // ms.
      auto line = b.read_line(20ms);
      if (line && line->contains(R"("event": "frame")")) first_frame = since(stall);
      if (line && line->contains(R"("event": "error")")) ADD_FAILURE() << *line;
    }
    ASSERT_TRUE(gone) << "A's connection never ended";
    // Through the relay, the relay cuts A off and the desktop sees its connection end.
    if (!c.relay) EXPECT_EQ(*gone, "отправка: приёмник ничего не принял за 5s");
    ASSERT_TRUE(first_frame) << "B got no frame";
    // The lower bound catches a receiver cut off too early; it sits half a second below the 5 s to
    // allow for the clock starting a little late.
    EXPECT_GE(*first_frame, 4500ms) << "A was cut off before the bound";
    EXPECT_LT(*first_frame, 6s);
    // The cast thread uses the transport that `shutdown` is about to move away, so it has to be
    // joined first.
    join.now();  // no frame is sent while the transport goes
    t.shutdown();
  }
}

TEST(EsTransportStall, TheStallTextNamesTheBound) {
  auto config = plain();
  config.timings.write_stall = 300ms;
  auto t = start(config);
  auto a = small_client(t.port());
  t.expect<es_transport_event::Connected>();
  // A single frame far larger than the receiver's small buffer: the empty queue takes it whatever
  // its size, and the write then stops halfway because nobody reads.
  t.transport.send(key(0, 4'000'000));
  EXPECT_EQ(t.expect<es_transport_event::Disconnected>().reason,
            "отправка: приёмник ничего не принял за 300ms");
  t.shutdown();
}

// Accepted and relayed sockets notice a receiver that vanished without a close.
TEST(EsTransportStall, AcceptedSocketsKeepAlive) {
  auto t = start(plain());
  Client c(t.port());
  t.expect<es_transport_event::Connected>();
  // Lists established TCP sockets with their timers. The filter on the source port picks the
  // transport's end of the connection and not the client's, whose source port is another.
  auto ss = testing::run({"ss", "-Htno", "state", "established", fmt::format("sport = :{}", t.port())},
                         {.capture_stdout = true});
  EXPECT_NE(ss.out.find("timer:(keepalive"), std::string::npos) << ss.out;
  t.shutdown();
}

}  // namespace
}  // namespace lumora::session
