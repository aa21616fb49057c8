// The runtime's reaction to each signaling message, on a runtime built from scripted parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "lumora/core/log.hpp"
#include "negotiation.hpp"
#include "runtime_harness.hpp"

namespace lumora::session {
namespace {

namespace proto = protocol;
using test::RuntimeHarness;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Held in 64 bits so that kU32Max + 1 is 4294967296; in a 32-bit type the sum would wrap to 0 and
// the overflow case of the line index would test nothing.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// A well-formed UUID with two uses: the peer id of registrations and peer lists, and in the
// ControlAck test the id of a second request. It must therefore differ from kRequest.
const char* const kPeer = "5b0d3c9e-1f2a-4b6c-8d7e-9f0a1b2c3d4e";
const char* const kRequest = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a01";

// The parse result is dereferenced unchecked, so the text must be a valid UUID literal.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// The log lines of a handler as printed, without the "recv" and "send" lines of every message.
Lines logged(const log::Capture& capture) {
  // Whole formatted lines are returned in the order they were logged, so the tests pin level,
  // target, text and fields together. The level is padded to five characters, hence the leading
  // space in " INFO" and " WARN".
  Lines out;
  for (const auto& r : capture.records())
    if (r.message != "recv" && r.message != "send") out.push_back(log::format_record(r));
  return out;
}

// Picks the payload of one type out of a message. std::get throws when the message holds another
// type, so a test that expects the wrong message fails here instead of comparing garbage. The
// result refers into the message, which must outlive it.
template <class T>
const T& body(const proto::Message& m) {
  return std::get<T>(m.body);
}

// The payload of a server's answer to a registration, with the fixed kPeer as the peer id. A
// nullopt pair code stands for a server that sent none.
proto::RegisteredPayload registered(std::string room, std::optional<std::string> pair_code) {
  return {.peer_id = uuid(kPeer), .room = std::move(room), .pair_code = std::move(pair_code)};
}

TEST(Messages, EachMessageIsLoggedWithItsType) {
  RuntimeHarness h;
  // The capture starts after the harness is built, so the handler's "recv" line is the first
  // record in it.
  log::Capture capture;
  h.feed(proto::PausePayload{});
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, log::Level::debug);
  EXPECT_EQ(records[0].message, "recv");
  EXPECT_EQ(test::field(records[0], "type"), "pause");
}

// --- registration ------------------------------------------------------------------------------

TEST(Registration, RecordsTheRoomLinksItAndAsksForIceServersAndAToken) {
  RuntimeHarness h;
  // One link without a query and one that already carries a room: registration must complete the
  // first and leave the second alone.
  h.status->update([](Status& s) {
    s.receiver_urls = {"http://192.168.1.20:8443/", "http://10.0.0.5:8443/?room=777777"};
  });
  // Without a pair code the room number takes its place, both in the completed link and as the
  // code of the pair request.
  h.feed(registered("123456", std::nullopt));
  Status s = h.snapshot();
  EXPECT_EQ(s.signaling, "registered");
  EXPECT_EQ(s.room, "123456");
  EXPECT_EQ(s.pair_code, std::nullopt);
  EXPECT_EQ(s.peer_id, kPeer);
  EXPECT_EQ(s.receiver_urls,
            (Lines{"http://192.168.1.20:8443/?room=123456", "http://10.0.0.5:8443/?room=777777"}));
  EXPECT_EQ(h.events(),
            (Lines{fmt::format(R"({{"event":"registered","room":"123456","pair_code":null,"peer_id":"{}"}})",
                               kPeer)}));
  auto sent = h.sent();
  // A fatal check, because the lines below index both messages. Their order matters too: ICE
  // servers are asked for first, then the token.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message_type(), "ice-servers");
  EXPECT_EQ(body<proto::IceServersPayload>(sent[0]), proto::IceServersPayload{});
  // Checks the raw text as well as the parsed payload: an empty request still carries "payload":{}
  // and does not leave the field out.
  EXPECT_TRUE(sent[0].to_json().ends_with(R"("type":"ice-servers","payload":{}})")) << sent[0].to_json();
  EXPECT_EQ(body<proto::PairRequestPayload>(sent[1]),
            (proto::PairRequestPayload{.code = "123456", .method = proto::PairMethod::manual}));

  // A second registration, now with a pair code: everything again but the links, which already
  // carry a code; the pair code replaces nothing there.
  h.feed(registered("123456", "654321"));
  s = h.snapshot();
  EXPECT_EQ(s.pair_code, "654321");
  EXPECT_EQ(s.receiver_urls,
            (Lines{"http://192.168.1.20:8443/?room=123456", "http://10.0.0.5:8443/?room=777777"}));
  // events() and sent() hand over what has come since their last call, so this count covers the
  // second registration alone.
  EXPECT_EQ(h.events().size(), 1u);
  EXPECT_EQ(h.sent_types(), (Lines{"ice-servers", "pair-request"})) << "no token yet";
}

// Two independent choices meet here. The token decides whether a pair request is sent, and the
// pair code, or the room in its absence, decides what the link carries.
TEST(Registration, SequencesWithAndWithoutAToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> pair_code;
    Lines sent;
    const char* link;
  };
  // With room 123456 and pair code 987654 the link ends in 987654, whether or not a token is held.
  // The token only removes "pair-request" from the messages sent.
  const Case cases[] = {
      {"no token, no pair code",
       std::nullopt,
       std::nullopt,
       {"ice-servers", "pair-request"},
       "/?room=123456"},
      {"no token, a pair code", std::nullopt, "987654", {"ice-servers", "pair-request"}, "/?room=987654"},
      {"a token", "tok", "987654", {"ice-servers"}, "/?room=987654"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness h;
    // The token arrives the way it does in a session, through a pair confirmation. That message
    // sends nothing itself, so the list checked below comes from the registration alone.
    if (c.token) h.feed(proto::PairConfirmPayload{.ok = true, .session_token = c.token});
    // The links must be in the status before the registration is fed, since its handler is what
    // completes them.
    h.status->update([](Status& s) { s.receiver_urls = {"http://192.168.1.20:8443/"}; });
    h.feed(registered("123456", c.pair_code));
    EXPECT_EQ(h.sent_types(), c.sent);
    EXPECT_EQ(h.snapshot().receiver_urls, (Lines{std::string("http://192.168.1.20:8443") + c.link}));
    EXPECT_EQ(h.rt->negotiation().session_token, c.token);
    EXPECT_TRUE(h.tv->journal->snapshot().empty()) << "no TV configured";
  }

  // The token that a pairing brings stops the next pair request.
  RuntimeHarness h;
  h.feed(registered("123456", std::nullopt));
  EXPECT_EQ(h.sent_types(), (Lines{"ice-servers", "pair-request"}));
  // The confirmation falls between two equal registrations, so the token is the only thing that
  // can account for the missing second pair request.
  h.feed(proto::PairConfirmPayload{.ok = true, .session_token = "tok-1"});
  h.feed(registered("123456", std::nullopt));
  EXPECT_EQ(h.sent_types(), (Lines{"ice-servers"}));
}

// The receiver launched on a TV is told the desktop's address on the route to the TV: the binary
// runs in a network namespace of its own, where this suite puts that route on a bridge.
class TvRegistration : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the address given to the TV is looked
  // up on a route that must already exist.
  static void SetUpTestSuite() { ASSERT_EQ(test::make_lan(false), ""); }
};

// Follows the TV step of a registration: connect unless already connected, then launch the
// receiver with the desktop's address, port and room. A failed connection ends the step with an
// error event and no launch.
TEST_F(TvRegistration, TakesControlOfTheConfiguredTvOrLaunchesTheReceiverOnIt) {
  struct Case {
    const char* name;
    bool connected;
    // What the scripted TV answers to a connection attempt. It plays no part in the "connected"
    // case, where the journal shows no attempt.
    Result<tv::TvCapabilities> connect;
    Lines journal;
    Lines events;  // after "registered", each the start of the event's text
  };
  const std::string launch = "launch 192.168.1.20 8443 123456 false";
  const char* launched =
      R"({"event":"tv-receiver-launched","host":"192.168.1.20","port":8443,"room":"123456"})";
  // The journal shows the order: "not connected" gives connect and then launch, "connected" gives
  // launch alone, and "refused" stops after connect.
  const Case cases[] = {
      {"not connected",
       false,
       tv::TvCapabilities{.volume = true},
       {"connect 192.168.1.9", launch},
       {R"({"event":"tv-connected","device":{"id":"tv-1","host":"192.168.1.9")", launched}},
      {"connected", true, tv::TvCapabilities{}, {launch}, {launched}},
      {"refused",
       false,
       unexpected(Error("сопряжение отклонено")),
       {"connect 192.168.1.9"},
       {R"({"event":"error","message":"телевизор 192.168.1.9: сопряжение отклонено"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config = RuntimeHarness::Options{}.config;
    config.tv = tv::TvDevice{.id = "tv-1", .host = "192.168.1.9"};
    RuntimeHarness h({.config = config});
    h.tv->is_connected = c.connected;
    h.tv->connect_result = c.connect;
    // A connected TV also appears in the status, so the scripted flag and the status agree before
    // the registration is handled.
    if (c.connected) h.status->update([&](Status& s) { s.tv.device = config.tv; });
    h.feed(registered("123456", "123456"));
    EXPECT_EQ(h.tv->journal->snapshot(), c.journal);
    auto events = h.events();
    // One more than the listed events, for the "registered" event that precedes them. The check is
    // fatal because the loop below indexes events[i + 1].
    ASSERT_EQ(events.size(), c.events.size() + 1);
    EXPECT_TRUE(events[0].starts_with(R"({"event":"registered")"));
    // Only the start of each event is compared, since the "tv-connected" text goes on with further
    // device details that this test does not pin.
    for (std::size_t i = 0; i < c.events.size(); ++i)
      EXPECT_TRUE(events[i + 1].starts_with(c.events[i])) << events[i + 1];
    // Holds in the refused case as well: a TV that cannot be reached does not hold back the
    // signaling requests.
    EXPECT_EQ(h.sent_types(), (Lines{"ice-servers", "pair-request"}))
        << "the requests go out before the TV step";
  }
}

// The handler looks at the presence of a token and not at the ok flag. A refusal without a token
// leaves no trace in the negotiation, the log or the events.
TEST(Registration, APairConfirmationCountsOnlyForItsToken) {
  RuntimeHarness h;
  log::Capture capture;
  h.feed(proto::PairConfirmPayload{.ok = false, .error = "room-full"});
  EXPECT_FALSE(h.rt->negotiation().session_token);
  EXPECT_TRUE(logged(capture).empty());
  h.feed(proto::PairConfirmPayload{.ok = true, .session_token = "tok-1"});
  // Even with ok = false a token that is present replaces the held one, so tok-2 takes the place
  // of tok-1; the error text next to it is not reported.
  h.feed(proto::PairConfirmPayload{.ok = false, .session_token = "tok-2", .error = "ignored"});
  EXPECT_EQ(h.rt->negotiation().session_token, "tok-2");
  // Two lines for three confirmations, since the one without a token logs nothing. The token's
  // value does not appear in the line.
  EXPECT_EQ(logged(capture), (Lines{"DEBUG lumora_session: получен сессионный токен",
                                    "DEBUG lumora_session: получен сессионный токен"}));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.events().empty());
}

// --- ICE configuration and the room ------------------------------------------------------------

TEST(IceServers, KeptWholeAndSummedUpInTheLog) {
  RuntimeHarness h;
  log::Capture capture;
  // The summary counts TURN addresses and not servers: two in the second entry and one in the
  // third make turn=3, while the stun address adds nothing. The third entry counts although it has
  // no username.
  proto::IceServersPayload full{
      .servers =
          std::vector<proto::IceServer>{{.urls = {"stun:10.0.0.1:3478"}},
                                        {.urls = {"turn:10.0.0.1:3478?transport=udp", "turns:10.0.0.1:5349"},
                                         .username = "u",
                                         .credential = "c"},
                                        {.urls = {"turn:10.0.0.2:3478"}, .credential = "c"}},
      .expires_at = 1'700'000'000'000,
      .policy = proto::IceTransportPolicy::relay,
      .es_relay = proto::EsRelayInfo{.host = "10.0.0.1", .port = 9000},
  };
  h.feed(full);
  EXPECT_EQ(h.rt->negotiation().ice_servers, full);
  // An answer with nothing but an SFU. Had it been merged into the first, the servers, the policy
  // and the relay would remain; instead the log line falls back to turn=0, policy=none and
  // es_relay=false.
  h.feed(proto::IceServersPayload{.sfu = proto::SfuInfo{.url = "wss://sfu", .room = "r", .token = "t"}});
  EXPECT_EQ(h.rt->negotiation().ice_servers->servers, std::nullopt)
      << "a later answer replaces the earlier one";
  EXPECT_EQ(
      logged(capture),
      (Lines{" INFO lumora_session: сервер прислал ICE-серверы turn=3 policy=Relay es_relay=true sfu=false",
             " INFO lumora_session: сервер прислал ICE-серверы turn=0 policy=none es_relay=false sfu=true"}));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.events().empty());
}

// An absent list and an empty one mean different things: absent leaves the known peers as they are
// and raises no event, empty clears them and is reported.
TEST(Discover, ThePeerListReplacesTheKnownOne) {
  RuntimeHarness h;
  // One peer of each role, to show that the list is kept as sent and not filtered down to the TVs.
  std::vector<proto::PeerInfo> peers{{.peer_id = uuid(kPeer), .role = proto::Role::pc, .device_name = "Desk"},
                                     {.peer_id = uuid(kRequest),
                                      .role = proto::Role::tv,
                                      .device_name = "TV",
                                      .platform = proto::Platform::webos}};
  h.feed(proto::DiscoverPayload{.room = "123456", .peers = peers});
  EXPECT_EQ(h.snapshot().peers, peers);
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"event":"peers","peers":)" + json::to_json(peers) + "}");

  h.feed(proto::DiscoverPayload{.room = "123456"});
  EXPECT_EQ(h.snapshot().peers, peers) << "without a list nothing changes";
  EXPECT_TRUE(h.events().empty());
  // The list is present but empty, so the two peers kept through the previous message are now
  // removed.
  h.feed(proto::DiscoverPayload{.peers = std::vector<proto::PeerInfo>{}});
  EXPECT_TRUE(h.snapshot().peers.empty());
  EXPECT_EQ(h.events(), (Lines{R"({"event":"peers","peers":[]})"}));
}

// --- the receiver's hello ------------------------------------------------------------------------

TEST(Transport, WebrtcWhereverListedThenEsStream) {
  using enum proto::Transport;
  struct Case {
    std::vector<proto::Transport> offered;
    std::optional<proto::Transport> chosen;
  };
  // Position does not matter: {es_stream, webrtc} still gives webrtc. A repeated entry is
  // harmless, and an empty list gives no choice at all.
  const Case cases[] = {
      {{webrtc}, webrtc},
      {{es_stream, webrtc}, webrtc},
      {{es_stream, es_stream}, es_stream},
      {{es_stream}, es_stream},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_transport(c.offered), c.chosen) << json::to_json(c.offered);
}

// Each hello arrives while a stream from an earlier receiver is running. A refused one must leave
// that stream and the negotiation untouched and answer with an error; an accepted one takes over
// the negotiation and is answered with capabilities.
TEST(Hello, RefusedOrAnsweredByCodecAndTransport) {
  using enum proto::Transport;
  using enum proto::VideoCodec;
  struct Case {
    proto::Platform platform;
    std::vector<proto::VideoCodec> codecs;
    std::vector<proto::Transport> transports;
    const char* refusal;  // null: accepted
    std::optional<proto::Transport> chosen;
  };
  // H.264 only has to be in the list, not first: {hevc, h264} is accepted while {hevc} and an
  // empty list are refused. With H.264 present, an empty transport list is still a refusal.
  const Case cases[] = {
      {proto::Platform::webos, {hevc}, {webrtc}, "H.264 обязателен (NFR-070)", {}},
      {proto::Platform::tizen, {}, {webrtc, es_stream}, "H.264 обязателен (NFR-070)", {}},
      {proto::Platform::androidtv, {h264}, {}, "нужен транспорт webrtc или es-stream", {}},
      {proto::Platform::webos, {hevc, h264}, {es_stream, webrtc}, nullptr, webrtc},
      {proto::Platform::webos, {h264}, {es_stream}, nullptr, es_stream},
  };
  for (const auto& c : cases) {
    // Asks for 30 frames a second, unlike the earlier receiver's 50, so the negotiated rate tells
    // which of the two hellos is in force.
    auto hello = test::receiver_hello(c.transports, c.codecs, 30);
    hello.platform = c.platform;
    SCOPED_TRACE(json::to_json(hello));
    RuntimeHarness h;
    // An earlier receiver negotiated 50 frames a second and has its stream.
    h.feed(test::receiver_hello({proto::Transport::webrtc}, {proto::VideoCodec::h264}, 50));
    // The sender made for the earlier hello. Its address is compared in the refused branch, to
    // prove that the same object is still running and was not replaced by an equal one.
    auto& webrtc_stream = *h.media->webrtc_senders.back();
    // Both calls throw away what the earlier hello produced, so that the indexes below count from
    // the second hello.
    h.sent();
    h.events();
    // The message is kept for its id, which a refusal must repeat in relates_to so that the
    // receiver can match the error to its hello.
    auto message = h.feed(hello);

    EXPECT_EQ(h.snapshot().receiver, hello) << "every hello is shown, also a refused one";
    auto events = h.events();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"event":"hello","hello":)" + json::to_json(hello) + "}");
    auto sent = h.sent();
    // An es-stream announces itself at once; a WebRTC stream's offer comes later.
    ASSERT_EQ(sent.size(), c.chosen == es_stream ? 2u : 1u);
    if (c.chosen == es_stream) {
      EXPECT_EQ(sent[1].message_type(), "es-stream-open");
    }
    if (c.refusal) {
      EXPECT_EQ(body<proto::ErrorPayload>(sent[0]),
                (proto::ErrorPayload{
                    .code = "unsupported-capabilities", .message = c.refusal, .relates_to = message.id}));
      std::string failure = fmt::format("приёмник {}: {}", json::wire_name(c.platform), c.refusal);
      EXPECT_EQ(h.snapshot().last_error, failure);
      // events[0] was already checked above and is reused, so this line says that exactly one
      // error event follows the hello and nothing else.
      EXPECT_EQ(events, (Lines{events[0], fmt::format(R"({{"event":"error","message":"{}"}})", failure)}));
      EXPECT_EQ(h.rt->negotiation().receiver_max_fps, 50u) << "a refused hello changes no negotiation";
      EXPECT_EQ(h.rt->webrtc()->sender.get(), &webrtc_stream) << "the running stream goes on";
      EXPECT_TRUE(h.snapshot().streaming);
    } else {
      // The reply names the chosen transport alone: a receiver that offered es-stream and webrtc
      // gets just webrtc back.
      EXPECT_EQ(body<proto::CapabilitiesPayload>(sent[0]).capabilities.transports, std::vector{*c.chosen});
      EXPECT_EQ(h.rt->negotiation().receiver_max_fps, 30u);
      EXPECT_FALSE(h.snapshot().last_error);
    }
  }
}

// The announced rate is the lower of the two, with 60 configured. A receiver that sends 0 or no
// rate sets no limit, so 60 stands.
TEST(Hello, TheFrameRateAnnouncedIsTheLowerOfTheReceiversAndTheConfigured) {
  struct Case {
    std::optional<std::uint64_t> receiver;
    std::uint64_t announced;
  };
  // 59, 60 and 120 surround the configured rate. (1 << 32) + 30 cut to 32 bits would read as 30
  // and wrongly halve the rate; saturated, it loses to 60.
  const Case cases[] = {
      {30, 30},
      {59, 59},
      {60, 60},
      {120, 60},
      {0, 60},
      {std::nullopt, 60},
      // Beyond 32 bits the receiver's value saturates: it never wraps into a low rate.
      {(std::uint64_t{1} << 32) + 30, 60},
      {std::numeric_limits<std::uint64_t>::max(), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver ? std::to_string(*c.receiver) : "absent");
    SessionConfig config = RuntimeHarness::Options{}.config;
    config.stream.fps = 60;
    RuntimeHarness h({.config = config});
    h.feed(test::receiver_hello({proto::Transport::webrtc}, {proto::VideoCodec::h264}, c.receiver));
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body<proto::CapabilitiesPayload>(sent[0]).capabilities.max_fps, c.announced);
    // The limit is applied when a rate is computed and not when the hello is stored, so even a
    // value beyond 32 bits is held unchanged.
    EXPECT_EQ(h.rt->negotiation().receiver_max_fps, c.receiver) << "kept as the receiver sent it";
    // lowered_fps returns an optional; value_or(60) treats an empty result as the configured rate
    // staying in force.
    EXPECT_EQ(lowered_fps(60, c.receiver).value_or(60), c.announced);
  }
}

TEST(Hello, TheReplyOffersAudioAndASizeOnlyWhenConfigured) {
  using media::AudioSource;
  struct Case {
    AudioSource audio;
    std::optional<std::uint32_t> width, height;
    const char* reply;
  };
  // Fields that are not configured are left out of the reply, not sent as null. Width and height
  // are independent: 1920 without a height yields maxWidth alone, and 480 without a width yields
  // maxHeight alone.
  const Case cases[] = {
      {AudioSource::None{},
       {},
       {},
       R"({"capabilities":{"transports":["webrtc"],"codecs":["h264"],"control":["volume","key"],"maxFps":60}})"},
      {AudioSource::System{},
       {},
       {},
       R"({"capabilities":{"transports":["webrtc"],"codecs":["h264"],"audioCodecs":["opus"],"control":["volume","key"],"maxFps":60}})"},
      {AudioSource::Device{.id = "alsa_input.usb"}, 1280, 720,
       R"({"capabilities":{"transports":["webrtc"],"codecs":["h264"],"audioCodecs":["opus"],"control":["volume","key"],"maxWidth":1280,"maxHeight":720,"maxFps":60}})"},
      {AudioSource::Process{.pid = 4242},
       1920,
       {},
       R"({"capabilities":{"transports":["webrtc"],"codecs":["h264"],"audioCodecs":["opus"],"control":["volume","key"],"maxWidth":1920,"maxFps":60}})"},
      {AudioSource::Test{},
       {},
       480,
       R"({"capabilities":{"transports":["webrtc"],"codecs":["h264"],"audioCodecs":["opus"],"control":["volume","key"],"maxHeight":480,"maxFps":60}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    SessionConfig config = RuntimeHarness::Options{}.config;
    config.stream.audio = c.audio;
    config.stream.width = c.width;
    config.stream.height = c.height;
    RuntimeHarness h({.config = config});
    h.feed(test::receiver_hello());
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so the field names, their order and the omitted fields are all pinned,
    // which a comparison of structs would not do.
    EXPECT_EQ(json::to_json(body<proto::CapabilitiesPayload>(sent[0])), c.reply);
  }
}

// --- the running WebRTC stream ---------------------------------------------------------------------

TEST(Answer, AppliedToTheRunningStreamOnly) {
  RuntimeHarness h;
  log::Capture capture;
  // An answer may arrive with no stream to take it, for instance after a stop. That is a warning
  // in the log and not a failure shown to the user.
  h.feed(proto::AnswerPayload{.sdp = "v=0"});
  EXPECT_EQ(logged(capture), (Lines{" WARN lumora_session: answer без активного стрима"}));
  EXPECT_TRUE(h.events().empty());
  EXPECT_FALSE(h.snapshot().last_error);

  h.running_webrtc();
  h.feed(proto::AnswerPayload{.sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"});
  // The SDP reaches the sender byte for byte, with its CRLF line ends. take() also empties the
  // journal.
  EXPECT_EQ(h.media->journal->take(), (Lines{"answer v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"}));
  EXPECT_TRUE(h.events().empty());

  // A refusal is reported with the sender's own text, without its causes.
  auto& refusing = h.running_webrtc();
  // context() adds an outer text to the inner cause. Only the outer one may reach the status and
  // the event, so "webrtcbin: no answer" must not appear in either.
  refusing.answer_result =
      unexpected(Error("webrtcbin: no answer").context("set-remote-description: таймаут"));
  h.feed(proto::AnswerPayload{.sdp = "v=0"});
  EXPECT_EQ(h.snapshot().last_error, "answer: set-remote-description: таймаут");
  EXPECT_EQ(h.events(), (Lines{R"({"event":"error","message":"answer: set-remote-description: таймаут"})"}));
  EXPECT_TRUE(h.sent().empty());
}

// The index arrives as 64 bits and is passed on as 32. Too large a value must stop at the maximum,
// because a wrapped one would point at a real but wrong media line.
TEST(IceCandidate, ReachesTheRunningStreamWithASaturatedLineIndex) {
  struct Case {
    std::optional<std::uint64_t> index;
    std::uint32_t passed;
  };
  // A missing index becomes 0. Both kU32Max + 1 and 1 << 40 would turn into 0 if cut to 32 bits,
  // yet 4294967295 is expected for each.
  const Case cases[] = {
      {std::nullopt, 0},
      {1, 1},
      {kU32Max, 4294967295u},
      {kU32Max + 1, 4294967295u},
      {std::uint64_t{1} << 40, 4294967295u},
  };
  RuntimeHarness h;
  log::Capture capture;
  h.feed(proto::IceCandidatePayload{.candidate = "candidate:dropped", .sdp_m_line_index = 0});
  EXPECT_TRUE(logged(capture).empty()) << "without a stream the candidate is dropped silently";

  h.running_webrtc();
  Lines expected;
  for (const auto& c : cases) {
    h.feed(proto::IceCandidatePayload{.candidate = "candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host",
                                      .sdp_mid = "7",
                                      .sdp_m_line_index = c.index});
    // The expected line has the index and the candidate but not the mid "7": the index alone tells
    // the sender which media line is meant.
    expected.push_back(fmt::format("ice {} candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host", c.passed));
  }
  // Compared once after the loop, so the order of the candidates is checked too, and that none was
  // lost or passed twice.
  EXPECT_EQ(h.media->journal->take(), expected);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.sent().empty());
}

TEST(Stats, ShownAndReported) {
  RuntimeHarness h;
  proto::StatsPayload stats{.rtt_ms = 12.5,
                            .bitrate_kbps = 3800,
                            .loss_pct = 0.25,
                            .fps = 59.9,
                            .decoder = "hw",
                            .candidate_type = proto::CandidateType::host};
  h.feed(stats);
  // The status holds the receiver's figures as sent, and the event below carries the same payload
  // in its JSON form. Statistics get no reply.
  EXPECT_EQ(h.snapshot().tv_stats, stats);
  EXPECT_EQ(h.events(), (Lines{R"({"event":"tv-stats","stats":)" + json::to_json(stats) + "}"}));
  EXPECT_TRUE(h.sent().empty());
}

// --- controls --------------------------------------------------------------------------------------

TEST(Control, OnlyAKeyFrameRequestIsCarriedOut) {
  struct Case {
    proto::ControlCmd cmd;
    bool streaming;
    proto::ControlStatus status;
    Lines journal;
  };
  // A key frame request without a stream is an error, because the command is known but has nothing
  // to act on. Volume and text commands are unsupported with or without a stream and never reach
  // the sender.
  const Case cases[] = {
      {proto::ControlCmd::idr, true, proto::ControlStatus::ok, {"keyframe"}},
      {proto::ControlCmd::idr, false, proto::ControlStatus::error, {}},
      {proto::ControlCmd::volume_up, true, proto::ControlStatus::unsupported, {}},
      {proto::ControlCmd::volume_up, false, proto::ControlStatus::unsupported, {}},
      {proto::ControlCmd::text, false, proto::ControlStatus::unsupported, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} streaming={}", json::wire_name(c.cmd), c.streaming));
    RuntimeHarness h;
    if (c.streaming) h.running_webrtc();
    h.feed(proto::ControlPayload{.cmd = c.cmd, .request_id = uuid(kRequest), .args = json::Value(5)});
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The whole payload is compared, so the request id must come back unchanged and the
    // acknowledgement carries no error text, even with status error.
    EXPECT_EQ(body<proto::ControlAckPayload>(sent[0]),
              (proto::ControlAckPayload{.request_id = uuid(kRequest), .status = c.status}));
    EXPECT_EQ(h.media->journal->take(), c.journal);
    EXPECT_TRUE(h.events().empty());
  }
}

// An acknowledgement is matched to its control by request id and settles it whatever the status.
// The retry through the TV needs all three: status unsupported, a control still pending under that
// id, and a connected TV.
TEST(ControlAck, AnUnsupportedControlIsRetriedOnceThroughTheTv) {
  using enum proto::ControlStatus;
  struct Case {
    proto::ControlStatus status;
    bool pending;
    bool tv;
    bool retried;
  };
  const Case cases[] = {
      {unsupported, true, true, true}, {unsupported, true, false, false}, {unsupported, false, true, false},
      {ok, true, true, false},         {error, true, true, false},
  };
  const auto id = uuid(kRequest);
  const auto other = uuid(kPeer);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} pending={} tv={}", json::wire_name(c.status), c.pending, c.tv));
    RuntimeHarness h;
    h.tv->is_connected = c.tv;
    // A second control that is not acknowledged. It must still be pending at the end, which shows
    // that the entry is removed by id and the rest is left alone.
    h.command(cmd::Control{{.cmd = proto::ControlCmd::mute, .request_id = other}});
    if (c.pending) h.command(cmd::Control{{.cmd = proto::ControlCmd::volume_up, .request_id = id}});
    // Drops the control messages just sent to the receiver, so that the last check can show the
    // acknowledgement itself sends nothing.
    h.sent();
    log::Capture capture;
    h.feed(proto::ControlAckPayload{.request_id = id, .status = c.status, .error = "ignored"});

    // One entry remains in each case: of two pending controls the acknowledged one is gone, and an
    // acknowledgement for an unknown id removes nothing.
    EXPECT_EQ(h.rt->pending_controls().size(), 1u);
    EXPECT_TRUE(h.rt->pending_controls().contains(other));
    Lines log{fmt::format("DEBUG lumora_session: control-ack request={} status={}", kRequest,
                          json::wire_name(c.status))};
    if (c.retried)
      log.push_back(" INFO lumora_session: приёмник не поддержал команду, повтор через SSAP cmd=VolumeUp");
    EXPECT_EQ(logged(capture), log);
    // The acknowledgement holds only an id, so the volume-up given to the TV has to come from the
    // pending entry.
    EXPECT_EQ(h.tv->journal->snapshot(), c.retried ? Lines{"control volume-up"} : Lines{});
    // The outcome of the retry is reported under the original request id, so whoever issued the
    // control can match it.
    EXPECT_EQ(h.events(),
              c.retried ? Lines{fmt::format(R"({{"event":"tv-control-ack","request_id":"{}","status":"ok"}})",
                                            kRequest)}
                        : Lines{});
    EXPECT_TRUE(h.sent().empty());
  }
}

// --- errors, stops and the rest ------------------------------------------------------------------

TEST(Error, TheServersRefusalsFailExceptMissingIceServers) {
  RuntimeHarness h;
  log::Capture capture;
  // This code states how the server is set up and not that something failed, so it becomes an info
  // line and leaves last_error and the events alone.
  h.feed(proto::ErrorPayload{.code = "no-ice-servers",
                             .message = "сервер работает без STUN/TURN: только LAN и прямое соединение",
                             .relates_to = uuid(kRequest)});
  EXPECT_FALSE(h.snapshot().last_error);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(logged(capture),
            (Lines{" INFO lumora_session: сервер не раздаёт STUN/TURN: только прямое соединение"}));

  h.feed(proto::ErrorPayload{
      .code = "room-not-found", .message = "room-not-found", .relates_to = uuid(kRequest)});
  // The code and the message are both kept, which is why the text appears twice when they are
  // equal. The id in relates_to is not shown.
  EXPECT_EQ(h.snapshot().last_error, "signaling error room-not-found: room-not-found");
  EXPECT_EQ(h.events(),
            (Lines{R"({"event":"error","message":"signaling error room-not-found: room-not-found"})"}));
  EXPECT_TRUE(h.sent().empty());
}

TEST(SessionStop, EndsTheWebrtcStreamAndForgetsADisconnectedReceiver) {
  struct Case {
    std::optional<std::string> reason;
    bool streaming;
    Lines events;
    bool receiver_kept;
  };
  // A missing reason is reported as "remote". The event depends on a stream having run, while
  // forgetting the receiver depends only on the reason: "peer-disconnected" clears it even without
  // a stream.
  const Case cases[] = {
      {std::nullopt, true, {R"({"event":"stream-stopped","reason":"remote"})"}, true},
      {std::nullopt, false, {}, true},
      {"peer-disconnected", true, {R"({"event":"stream-stopped","reason":"peer-disconnected"})"}, false},
      {"peer-disconnected", false, {}, false},
      {"user", true, {R"({"event":"stream-stopped","reason":"user"})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} streaming={}", c.reason.value_or("absent"), c.streaming));
    RuntimeHarness h;
    // The receiver is put into the status directly, because feeding a hello would start a stream
    // and spoil the cases without one.
    h.status->update([](Status& s) { s.receiver = test::receiver_hello(); });
    if (c.streaming) h.running_webrtc();
    h.feed(proto::SessionStopPayload{.reason = c.reason});
    EXPECT_EQ(h.events(), c.events);
    EXPECT_FALSE(h.rt->webrtc());
    EXPECT_EQ(h.snapshot().receiver.has_value(), c.receiver_kept);
    // The sender is stopped exactly once, and not at all when nothing was running.
    EXPECT_EQ(h.media->journal->take(), c.streaming ? Lines{"stop"} : Lines{});
    EXPECT_TRUE(h.sent().empty());
  }
}

// Pause, resume and messages that the desktop does not expect to receive must not disturb a
// running stream; each leaves exactly one log line.
TEST(Messages, TheRestIsOnlyLogged) {
  struct Case {
    proto::Body body;
    const char* line;
  };
  const auto info = " INFO lumora_session: pause/resume пока не реализованы (фаза 1)";
  // Some of these types are ones the desktop sends itself, such as capabilities, es-stream-open
  // and pair-request. Received from outside, they are ignored like an offer or a registration.
  const Case cases[] = {
      {proto::PausePayload{.reason = "user"}, info},
      {proto::ResumePayload{}, info},
      {proto::CapabilitiesPayload{}, "DEBUG lumora_session: ignored type=capabilities"},
      {proto::EsStreamOpenPayload{.host = "10.0.0.1", .port = 8444},
       "DEBUG lumora_session: ignored type=es-stream-open"},
      {proto::OfferPayload{.sdp = "v=0"}, "DEBUG lumora_session: ignored type=offer"},
      {proto::PairRequestPayload{.code = "123456"}, "DEBUG lumora_session: ignored type=pair-request"},
      {proto::RegisterPayload{.role = proto::Role::tv, .device_id = uuid(kPeer), .device_name = "TV"},
       "DEBUG lumora_session: ignored type=register"},
      {proto::SessionStartPayload{.transport = proto::Transport::webrtc},
       "DEBUG lumora_session: ignored type=session-start"},
  };
  for (const auto& c : cases) {
    RuntimeHarness h;
    auto& webrtc_stream = h.running_webrtc();
    // Taken after the stream is in place, so the comparison below covers the message alone.
    // Comparing the whole status catches a change in any of its fields.
    const Status before = h.snapshot();
    log::Capture capture;
    h.feed(c.body);
    EXPECT_EQ(logged(capture), Lines{c.line});
    EXPECT_EQ(h.snapshot(), before);
    // The same sender object is still in use: pause does not end the stream, and a session-start
    // does not replace it.
    EXPECT_EQ(h.rt->webrtc()->sender.get(), &webrtc_stream);
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(h.sent().empty());
  }
}

}  // namespace
}  // namespace lumora::session
