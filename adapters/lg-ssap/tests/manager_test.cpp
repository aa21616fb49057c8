// The TV manager and the pointer socket against the fake TV, with the credential file in a
// temporary folder: pairing and pinning, what is stored and what is kept, the order in which
// sockets close, the capability probe, bounded disconnects and the pointer frames on the wire.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>

#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "support.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::config_for;
using test::device_for;
using test::error_of;
using test::since;
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::TempDir;
using testing::text_of;

// Runs the manager, the TV client and the pointer socket against fake TVs on the loopback address
// and checks both ends. Results, stored credentials and log lines show the client side, while the
// fake TV's events and received messages show what went over the wire. The Manager fixture reads
// the credential file through a second store, so its checks see what was really written. Tests
// that build their own manager or client bypass the fixture's cleanup. The TV records events in
// its own time, so tests wait for one before relying on its order or count.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The register messages the TV received, parsed.
std::vector<json::Value> registrations(const FakeTv& tv) {
  std::vector<json::Value> out;
  for (auto& message : tv.received()) {
    const json::Value* type = message.as_object()->find("type");
    // The checks run in this order because a message may have no type, or one that is not a
    // string; both are skipped.
    if (type && type->as_string() && *type->as_string() == "register") out.push_back(std::move(message));
  }
  return out;
}

// Returns null when the registration carries no key, which is how a first pairing looks. The
// message must have a payload object, and the pointer refers into the message, so the message has
// to outlive it.
const json::Value* client_key_sent(const json::Value& registration) {
  return registration.as_object()->find("payload")->as_object()->find("client-key");
}

// Flags are given by position in the field order of TvCapabilities, as in the probe table below.
constexpr tv::TvCapabilities kAll{true, true, true, true, true, true, true, true};

// A manager and a separate store share one file path. Members are built in the order declared, so
// the folder exists before the paths that use it, and they are destroyed in reverse, so the
// manager goes before its folder is removed.
class Manager : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path store_path = dir.path() / "lumora" / "lg-tv.json";
  FileKeyStore store{store_path};
  TvManager manager{std::make_unique<FileKeyStore>(store_path)};

  // Sockets are closed while the members still exist, also after a failed assertion. Disconnecting
  // a manager that holds no TV is allowed, so tests need not track its state.
  void TearDown() override { block_on(manager.disconnect()); }

  // An absent record gives nullopt quietly, while a failed load also fails the test, so the two
  // cannot be mistaken for each other.
  std::optional<TvCredentials> stored(const std::string& id) {
    auto r = store.load(id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // With no TV held, the manager must also drop the pointer socket and the capabilities, or
  // callers would act on a connection that is gone.
  void expect_idle() {
    EXPECT_EQ(manager.lg_tv(), nullptr);
    EXPECT_FALSE(manager.pointer_input());
    EXPECT_EQ(manager.capabilities(), tv::TvCapabilities{});
  }
};

TEST_F(Manager, FirstPairingStoresKeyAndFingerprintThenReconnectsPinnedWithoutPrompt) {
  FakeTv tv(FakeTvOptions{.tls = true});
  const auto fingerprint = testing::openssl_fingerprint(tv.cert());
  log::Capture logs;

  auto caps = block_on(manager.connect(device_for(tv)));
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(*caps, kAll);
  EXPECT_EQ(manager.capabilities(), kAll);
  ASSERT_NE(manager.lg_tv(), nullptr);
  EXPECT_EQ(manager.lg_tv()->id(), "living-room");
  EXPECT_EQ(stored("living-room"),
            (TvCredentials{.client_key = "fake-key-1", .fingerprint_sha256 = fingerprint}));
  EXPECT_TRUE(
      logs.contains("телевизор подключён device=living-room capabilities=\"TvCapabilities { volume: true"))
      << logs.text();

  block_on(manager.disconnect());
  expect_idle();
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  // The count covers both connects: one prompt for the first pairing and none for the second.
  EXPECT_EQ(tv.events("prompt").size(), 1u);
  auto sent = registrations(tv);
  ASSERT_EQ(sent.size(), 2u);
  // The first registration has no key to send. The second carries the key issued in the first,
  // which is why the TV does not ask again.
  EXPECT_EQ(client_key_sent(sent[0]), nullptr);
  ASSERT_NE(client_key_sent(sent[1]), nullptr);
  EXPECT_EQ(*client_key_sent(sent[1])->as_string(), "fake-key-1");
  EXPECT_EQ(stored("living-room"),
            (TvCredentials{.client_key = "fake-key-1", .fingerprint_sha256 = fingerprint}));

  // The same TV with a new certificate (a reset): refused, and nothing stored changes.
  FakeTv reset(FakeTvOptions{.tls = true});
  // Bytes are compared rather than records, so even a rewrite with different text would show.
  const auto before = file_bytes(store_path);
  auto refused = block_on(manager.connect(device_for(reset)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "отпечаток сертификата ТВ изменился: ожидался " + fingerprint +
                                             ", получен " + testing::openssl_fingerprint(reset.cert()));
  EXPECT_EQ(file_bytes(store_path), before);
  // The certificate is refused before any message goes out, so the stored key never reaches a TV
  // that fails the pin.
  EXPECT_TRUE(reset.events("recv").empty());
  expect_idle();
}

TEST_F(Manager, PlainConnectionKeepsTheStoredFingerprintAndCarriesMacAndName) {
  // AB:CD matches no real certificate. The connect succeeds because a plain connection has nothing
  // to compare it with, and the value must still survive for a later TLS connect.
  const TvCredentials earlier{
      .client_key = "old-key", .fingerprint_sha256 = "AB:CD", .mac = "aa:bb:cc:dd:ee:ff", .name = "Kitchen"};
  ASSERT_TRUE(store.save("kitchen", earlier));
  // This TV already knows the key, so it registers the client without a prompt.
  FakeTv tv(FakeTvOptions{.scenario = R"({"keys": ["old-key"]})"});
  ASSERT_TRUE(block_on(manager.connect(device_for(tv, "kitchen"))));
  EXPECT_TRUE(tv.events("prompt").empty());
  EXPECT_EQ(stored("kitchen"), earlier);
  EXPECT_EQ(manager.lg_tv()->credentials(), earlier);
}

TEST_F(Manager, RefusedPairingStoresNothingAndAFailedSaveKeepsTheConnection) {
  FakeTv refusing(FakeTvOptions{
      .scenario =
          R"({"pairing": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": false}}}]})"});
  EXPECT_EQ(error_of(block_on(manager.connect(device_for(refusing)))), "сопряжение отклонено на телевизоре");
  // The file itself must not appear, not even with an empty map.
  EXPECT_FALSE(std::filesystem::exists(store_path));
  expect_idle();

  // The TV accepts, but the store cannot be written: the user has confirmed on the TV, so the TV
  // is connected all the same, with a warning; the next connect asks on the TV again.
  struct FullDisk final : KeyStore {
    // Loading works and finds nothing, so the connect gets as far as pairing and only the save
    // fails.
    Result<std::optional<TvCredentials>> load(std::string_view) override { return std::nullopt; }
    Result<> save(std::string_view, const TvCredentials&) override { return fail("No space left on device"); }
    Result<> forget(std::string_view) override { return {}; }
  };
  log::Capture logs;
  FakeTv tv;
  TvManager unwritable(std::make_unique<FullDisk>());
  auto caps = block_on(unwritable.connect(device_for(tv)));
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(*caps, kAll);
  ASSERT_NE(unwritable.lg_tv(), nullptr);
  EXPECT_EQ(tv.events("prompt").size(), 1u);
  EXPECT_TRUE(
      logs.contains("WARN lumora_session::tv: client-key не сохранён: при следующем подключении "
                    "телевизор спросит снова device=living-room error=\"No space left on device\""))
      << logs.text();
  // The fixture's cleanup covers its own manager only, so this one is disconnected here.
  block_on(unwritable.disconnect());

  // A store that cannot be read ends the connect before any socket is opened.
  FakeTv untouched;
  // A regular file used as a folder makes the read fail. A path that merely did not exist would
  // read as having no credentials, and the connect would go on.
  std::ofstream(dir.path() / "plain-file") << "";
  TvManager unreadable(std::make_unique<FileKeyStore>(dir.path() / "plain-file" / "lg-tv.json"));
  EXPECT_FALSE(block_on(unreadable.connect(device_for(untouched))));
  EXPECT_TRUE(untouched.events("open").empty());
}

TEST_F(Manager, ConnectingAnotherTvClosesThePointerThenSsapOfTheFirst) {
  FakeTv a(FakeTvOptions{.tls = true});
  FakeTv b;
  ASSERT_TRUE(block_on(manager.connect(device_for(a, "a"))));
  // The pointer socket is opened on first use, not by connect. Without this call the first TV
  // would have only one socket to close.
  auto pointer = block_on(manager.pointer());
  ASSERT_TRUE(pointer) << pointer.error().message();
  ASSERT_TRUE(block_on((*pointer)->click()));

  ASSERT_TRUE(block_on(manager.connect(device_for(b, "b"))));
  EXPECT_FALSE(manager.pointer_input());
  EXPECT_EQ(manager.lg_tv()->id(), "b");
  // Two closed events are awaited, one for each socket, so both close frames are recorded before
  // their order is compared.
  ASSERT_TRUE(a.wait_for("closed", "", 2, 15s));
  // The close frames as the TV got them: the pointer's first.
  std::vector<std::string> order;
  for (const auto& e : a.events("close-received")) order.push_back(text_of(e, "endpoint"));
  EXPECT_EQ(order, (std::vector<std::string>{"pointer", "ssap"}));

  // A failed connect still closes what was open and leaves no TV.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. It is read into the device before the acceptor
  // closes, after which nothing listens there and the connect is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tv::TvDevice nobody{.id = "c", .host = "127.0.0.1", .port = closed.local_endpoint().port(), .tls = false};
  closed.close();
  EXPECT_FALSE(block_on(manager.connect(nobody)));
  expect_idle();
  // Only the SSAP socket is awaited, because no pointer was opened on this TV.
  EXPECT_TRUE(b.wait_for("closed", "ssap", 1, 15s));
}

TEST_F(Manager, DisconnectIsBoundedWhenTheTvNeverAnswersTheCloseFrame) {
  // Disconnecting with nothing connected must return and leave the manager idle.
  block_on(manager.disconnect());
  expect_idle();

  FakeTv tv(FakeTvOptions{.scenario = R"({"close_reply": false})"});
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  // Both sockets have to be open, or only one of the two close waits would be measured.
  ASSERT_TRUE(block_on(manager.pointer()));
  auto start = std::chrono::steady_clock::now();
  block_on(manager.disconnect());
  auto took = since(start);
  // Each socket waits at most 2 s for the TV's answer: the pointer's, then SSAP's.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 8s);
  expect_idle();
  EXPECT_TRUE(tv.wait_for("closed", "", 2, 15s));
}

// The probe on a registered client, with requests scaled down to 300 ms.
tv::TvCapabilities probe(const std::string& scenario) {
  FakeTv tv(FakeTvOptions{.scenario = scenario});
  TempDir dir;
  auto store = std::make_shared<FileKeyStore>(dir.path() / "lg-tv.json");
  // Goes to the client directly, without the manager, so the test's own configuration with its
  // short request limit applies.
  auto lg = block_on(LgTv::connect_with(config_for(tv), store, "tv"));
  // ASSERT macros return void and cannot be used in a function with a result, so a failed connect
  // is thrown and fails the calling test.
  if (!lg) throw std::runtime_error(lg.error().to_string());
  auto caps = block_on(lg->probe_capabilities());
  block_on(lg->close());
  return caps;
}

TEST(Probe, EachFailedQueryClearsOnlyItsFlags) {
  struct Case {
    std::string_view name;
    std::string scenario;
    tv::TvCapabilities caps;
  };
  // The volume query decides the first two flags, the input list the fourth, and the pointer
  // socket the sixth and seventh. The third, fifth and eighth stay set even when every query
  // fails, as the last row shows. A refusal, an error and a missing answer all clear the flag in
  // the same way.
  const Case cases[] = {
      {"all answered", "{}", kAll},
      {"volume refused",
       R"({"uris": {"ssap://audio/getVolume": "refusal"}})",
       {false, false, true, true, true, true, true, true}},
      {"volume never answered",
       R"({"uris": {"ssap://audio/getVolume": "silence"}})",
       {false, false, true, true, true, true, true, true}},
      {"input list error",
       R"({"uris": {"ssap://tv/getExternalInputList": "error"}})",
       {true, true, true, false, true, true, true, true}},
      {"no pointer socket",
       R"({"uris": {"ssap://com.webos.service.networkinput/getPointerInputSocket":
           [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}}]}})",
       {true, true, true, true, true, false, false, true}},
      {"nothing answered",
       R"({"uris": {"ssap://audio/getVolume": "error", "ssap://tv/getExternalInputList": "error",
           "ssap://com.webos.service.networkinput/getPointerInputSocket": "error"}})",
       {false, false, true, false, true, false, false, true}},
  };
  // Each row gets a fresh TV and store, so no row depends on the one before.
  for (const auto& c : cases) EXPECT_EQ(probe(c.scenario), c.caps) << c.name;
}

TEST_F(Manager, PointerFramesReachTheTvInOrder) {
  FakeTv tv(FakeTvOptions{.tls = true});
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  auto pointer = block_on(manager.pointer());
  ASSERT_TRUE(pointer);
  auto* p = *pointer;
  ASSERT_TRUE(block_on(p->move_pointer(-5, 12, false)));
  ASSERT_TRUE(block_on(p->click()));
  // The button text is trimmed before it is matched, and the name sent is the TV's own: " ok "
  // goes out as ENTER and volume_down as VOLUMEDOWN.
  ASSERT_TRUE(block_on(p->button(*RemoteButton::parse(" ok "))));
  ASSERT_TRUE(block_on(p->button(*RemoteButton::parse("volume_down"))));
  // Kept for later commands.
  EXPECT_EQ(*block_on(manager.pointer()), p);
  // A send finishes when the bytes have left, which may be before the TV has recorded them, so all
  // four frames are awaited before the comparison.
  ASSERT_TRUE(tv.wait_for("recv", "pointer", 4, 15s));
  std::vector<std::string> frames;
  for (const auto& e : tv.events("recv", "pointer")) frames.push_back(text_of(e, "text"));
  // Every frame ends with a blank line. The move carries signed offsets, and its false drag
  // argument is written as down:0.
  EXPECT_EQ(frames,
            (std::vector<std::string>{"type:move\ndx:-5\ndy:12\ndown:0\n\n", "type:click\n\n",
                                      "type:button\nname:ENTER\n\n", "type:button\nname:VOLUMEDOWN\n\n"}));
  // Asking for the pointer twice opened one socket.
  EXPECT_EQ(tv.events("open", "pointer").size(), 1u);
}

TEST_F(Manager, PointerSocketWithoutAddressIsRetriedNextTime) {
  // The TV reports success but gives no socketPath. The connect still succeeds, and only using the
  // pointer fails.
  FakeTv tv(
      FakeTvOptions{.scenario = R"({"uris": {"ssap://com.webos.service.networkinput/getPointerInputSocket":
      [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}}]}})"});
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  for (int i = 0; i < 2; ++i) {
    auto pointer = block_on(manager.pointer());
    ASSERT_FALSE(pointer);
    EXPECT_EQ(pointer.error().message(), "телевизор ответил ошибкой: ответ без socketPath");
    EXPECT_FALSE(manager.pointer_input());
  }
  // The probe asked once, and each use asked again.
  int asked = 0;
  for (const auto& m : tv.received()) {
    const json::Value* uri = m.as_object()->find("uri");
    // The chain of checks yields a bool, which adds 1 for each matching request and 0 for messages
    // without a uri.
    asked += uri && uri->as_string() && uri->as_string()->ends_with("getPointerInputSocket");
  }
  // One request from the probe and two from the loop make 3. A remembered failure would leave
  // fewer.
  EXPECT_EQ(asked, 3);
}

TEST(PointerInput, PlainAddressAfterTlsSsapAndPinsOnWss) {
  TempDir dir;
  auto store = std::make_shared<FileKeyStore>(dir.path() / "lg-tv.json");
  // The TV hands out a ws:// address although SSAP runs over TLS: the socket opens without TLS.
  FakeTv plain_pointer(FakeTvOptions{.tls = true, .pointer_plain = true});
  auto lg = block_on(LgTv::connect_with(config_for(plain_pointer), store, "tv"));
  ASSERT_TRUE(lg) << lg.error();
  auto url = block_on(lg->client().pointer_socket_url());
  // Confirms the scheme the TV handed out, so the click below really tests a plain pointer beside
  // an encrypted SSAP socket.
  ASSERT_TRUE(url && url->starts_with("ws://"));
  auto pointer = block_on(lg->pointer());
  ASSERT_TRUE(pointer) << pointer.error().message();
  ASSERT_TRUE(block_on(pointer->click()));
  EXPECT_TRUE(plain_pointer.wait_for("recv", "pointer", 1, 15s));

  // wss:// is pinned to the given fingerprint; without one any certificate is accepted.
  FakeTv tv(FakeTvOptions{.tls = true});
  const auto pointer_url = fmt::format("wss://127.0.0.1:{}/pointer", tv.port());
  const auto fingerprint = testing::openssl_fingerprint(tv.cert());
  EXPECT_TRUE(block_on(PointerInput::connect(pointer_url, std::nullopt)));
  EXPECT_TRUE(block_on(PointerInput::connect(pointer_url, fingerprint)));
  // A pin that does not match is a transport error, and its text names both fingerprints.
  auto refused = block_on(PointerInput::connect(pointer_url, std::string("AB:CD")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SsapError::Kind::transport);
  EXPECT_EQ(refused.error().message(),
            "отпечаток сертификата ТВ изменился: ожидался AB:CD, получен " + fingerprint);
  // The scheme is checked from the address itself, so nothing has to listen there.
  EXPECT_EQ(error_of(block_on(PointerInput::connect("http://127.0.0.1/", std::nullopt))),
            "not a WebSocket URL: http://127.0.0.1/");
}

TEST(PointerInput, AHandshakeThatNeverEndsIsCutAtTheBound) {
  boost::asio::io_context io;
  // Nothing here calls accept, but the system completes the TCP connection from the listen queue.
  // The connect therefore succeeds, and it is the handshake that gets no answer: the upgrade for
  // ws, TLS for wss.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const auto url = fmt::format("{}://127.0.0.1:{}/pointer", scheme, mute.local_endpoint().port());
    auto start = std::chrono::steady_clock::now();
    auto pointer = block_on(PointerInput::connect(url, std::nullopt, 400ms));
    ASSERT_FALSE(pointer);
    EXPECT_EQ(pointer.error().kind(), SsapError::Kind::transport);
    EXPECT_EQ(pointer.error().message(), "The socket was closed due to a timeout");
    // The lower limit shows that the bound was waited out, and the upper one that no longer
    // default limit applied.
    EXPECT_GE(since(start), 400ms);
    EXPECT_LT(since(start), 5s);
  }
}

TEST(PointerInput, EverySendFailsOnceTheTvClosedTheSocket) {
  FakeTv tv(FakeTvOptions{.scenario = R"({"pointer_close_after": 1})"});
  auto pointer =
      block_on(PointerInput::connect(fmt::format("ws://127.0.0.1:{}/pointer", tv.port()), std::nullopt));
  ASSERT_TRUE(pointer);
  ASSERT_TRUE(block_on(pointer->click()));
  // Without this wait the next send could still go out before the TV closes.
  ASSERT_TRUE(tv.wait_for("closed", "pointer", 1, 15s));
  // Sent twice because the failure has to last, not just be reported once.
  for (int i = 0; i < 2; ++i) {
    auto sent = block_on(pointer->button(RemoteButton::Key::home));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SsapError::Kind::transport);
  }
  auto start = std::chrono::steady_clock::now();
  block_on(pointer->close());
  // Below the 2 s allowed for a close answer, so closing a dead socket must not wait for one.
  EXPECT_LT(since(start), 1500ms);
}

// A TV that keeps the pointer socket open but stops reading: the write that no longer goes out
// fails at its bound, and the socket is left unusable.
TEST(PointerInput, ASendToATvThatStopsReadingFailsAtItsBound) {
  FakeTv tv(FakeTvOptions{.scenario = R"({"pointer_stop_reading": true})"});
  // The last argument bounds each send. The connect limit is passed only to reach it and keeps its
  // usual value.
  auto pointer = block_on(PointerInput::connect(fmt::format("ws://127.0.0.1:{}/pointer", tv.port()),
                                                std::nullopt, kConnectLimit, 500ms));
  ASSERT_TRUE(pointer);
  // A single send proves nothing, because the socket buffers take data even when the TV reads
  // none. Messages are sent until the buffers are full and a write has to wait.
  auto stall = test::send_until_stalled([&](const std::string& text) { return pointer->send(text); });
  EXPECT_EQ(stall.error, "The socket was closed due to a timeout");
  EXPECT_GE(stall.took, 500ms);
  EXPECT_LT(stall.took, 3s);
  // The write that was cut may have left part of a frame on the wire, so nothing more can follow
  // it on this socket.
  EXPECT_FALSE(pointer->usable());
  auto start = std::chrono::steady_clock::now();
  block_on(pointer->close());
  // Closing stays bounded too, although the TV will not read a close frame.
  EXPECT_LT(since(start), 3s);
}

}  // namespace
}  // namespace lumora::lg_ssap
