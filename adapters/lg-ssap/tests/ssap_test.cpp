// The SSAP client against the fake TV (python3-websockets), over ws and wss, with the timeouts
// scaled down: registration and pairing, answer classification, waits that foreign messages
// cannot extend, a connection that stays usable after a timeout or a non-JSON text, the close
// handshake, connection failures and the masking of client keys.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/ssap.hpp"
#include "support.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::config_for;
using test::error_of;
using test::since;
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::text_of;

SsapClient connect(const FakeTv& tv) {
  auto client = block_on(SsapClient::connect(config_for(tv)));
  if (!client) throw std::runtime_error("connect: " + client.error().message());
  return std::move(*client);
}

// The texts the TV received, as they came off the wire.
std::vector<std::string> wire_texts(const FakeTv& tv) {
  std::vector<std::string> out;
  for (const auto& e : tv.events("recv", "ssap")) out.push_back(text_of(e, "text"));
  return out;
}

class Ssap : public ::testing::TestWithParam<bool> {
 protected:
  FakeTvOptions options(std::string scenario = "{}") const {
    return FakeTvOptions{.tls = GetParam(), .scenario = std::move(scenario)};
  }
};

TEST_P(Ssap, PairsOnThePromptThenRegistersWithTheKey) {
  FakeTv tv(options(R"({"issue_key": "issued-key"})"));
  auto client = connect(tv);
  if (GetParam()) {
    EXPECT_EQ(client.fingerprint(), testing::openssl_fingerprint(tv.cert()));
  } else {
    EXPECT_FALSE(client.fingerprint());
  }
  auto registration = block_on(client.register_(std::nullopt));
  ASSERT_TRUE(registration) << registration.error().message();
  EXPECT_EQ(registration->client_key, "issued-key");
  EXPECT_EQ(registration->fingerprint, client.fingerprint());
  EXPECT_TRUE(block_on(client.request("ssap://audio/getVolume", json::Object())));
  block_on(client.close());

  auto texts = wire_texts(tv);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with(R"({"id":"1","payload":{"forcePairing":false,"manifest":)")) << texts[0];
  EXPECT_EQ(texts[1], R"({"id":"2","payload":{},"type":"request","uri":"ssap://audio/getVolume"})");
  EXPECT_EQ(tv.events("prompt").size(), 1u);

  // The key now lets the client in without a prompt; the payload begins with it.
  auto again = connect(tv);
  registration = block_on(again.register_("issued-key"));
  ASSERT_TRUE(registration) << registration.error().message();
  EXPECT_EQ(registration->client_key, "issued-key");
  texts = wire_texts(tv);
  EXPECT_TRUE(
      texts.back().starts_with(R"({"id":"1","payload":{"client-key":"issued-key","forcePairing":false,)"))
      << texts.back();
  EXPECT_EQ(tv.events("prompt").size(), 1u);
}

// Requests and the first registration answer wait 300 ms, each answer while the prompt is shown
// the pairing timeout (2 s), all of them together twice that. The TV's delays keep a second away from every
// bound, so that a loaded machine cannot move an answer to the other side of one.
TEST_P(Ssap, RegistrationOutcomes) {
  struct Case {
    std::string_view name;
    std::string scenario;
    std::string error;  // "ok" or the error's text
    std::chrono::milliseconds at_most;
    std::chrono::seconds pairing_timeout = std::chrono::seconds(2);
  };
  const auto prompt = R"({"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}})";
  const Case cases[] = {
      {"registered in time",
       fmt::format(R"({{"pairing": [{}, {{"delay_ms": 1000}},
          {{"send": {{"type": "registered", "id": "$id", "payload": {{"client-key": "k"}}}}}}]}})",
                   prompt),
       "ok", 4s},
      {"registered too late",
       fmt::format(R"({{"pairing": [{}, {{"delay_ms": 3000}},
          {{"send": {{"type": "registered", "id": "$id", "payload": {{"client-key": "k"}}}}}}]}})",
                   prompt),
       "нет ответа за 2s", 4s},
      {"no answer", R"({"pairing": []})", "нет ответа за 300ms", 4s},
      {"refused on the TV",
       R"({"pairing": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": false}}}]})",
       "сопряжение отклонено на телевизоре", 4s},
      {"registered without a key",
       R"({"pairing": [{"send": {"type": "registered", "id": "$id", "payload": {}}}]})",
       "телевизор ответил ошибкой: registered без client-key", 4s},
      {"error without text", R"({"pairing": [{"send": {"type": "error", "id": "$id"}}]})",
       "телевизор ответил ошибкой: неизвестная ошибка", 4s},
      {"error with text", R"({"pairing": [{"send": {"type": "error", "id": "$id", "error": "403 denied"}}]})",
       "телевизор ответил ошибкой: 403 denied", 4s},
      {"unexpected type", R"({"pairing": [{"send": {"type": "hello", "id": "$id", "payload": {"a": 1}}}]})",
       R"(телевизор ответил ошибкой: неожиданный ответ: {"id":"1","payload":{"a":1},"type":"hello"})", 4s},
      // A prompt repeated every second would keep the pairing open for ever: the whole wait is
      // twice the pairing timeout (3 s here, so that a late prompt stays far from it) from the
      // first prompt. Without that bound it would end 3 s after the last prompt, at 11 s.
      {"endless prompts",
       fmt::format(R"({{"pairing": [{0}, {{"delay_ms": 1000}}, {0}, {{"delay_ms": 1000}}, {0},
          {{"delay_ms": 1000}}, {0}, {{"delay_ms": 1000}}, {0}, {{"delay_ms": 1000}}, {0},
          {{"delay_ms": 1000}}, {0}, {{"delay_ms": 1000}}, {0}, {{"delay_ms": 1000}}, {0}]}})",
                   prompt),
       "нет ответа за 6s", 9s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTv tv(options(c.scenario));
    auto config = config_for(tv);
    config.pairing_timeout = c.pairing_timeout;
    auto client = block_on(SsapClient::connect(config));
    ASSERT_TRUE(client);
    auto start = std::chrono::steady_clock::now();
    auto registration = block_on(client->register_(std::nullopt));
    EXPECT_EQ(error_of(registration), c.error);
    EXPECT_LT(since(start), c.at_most);
  }
}

TEST_P(Ssap, AnswersAreClassified) {
  FakeTv tv(options(R"({"uris": {
      "ssap://t/ok": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true, "v": 1}}}],
      "ssap://t/no-return-value": [{"send": {"type": "response", "id": "$id", "payload": {"v": 2}}}],
      "ssap://t/no-payload": [{"send": {"type": "response", "id": "$id"}}],
      "ssap://t/refused": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": false}}}],
      "ssap://t/refused-text": [{"send": {"type": "response", "id": "$id",
                                          "payload": {"returnValue": false, "errorText": "нельзя"}}}],
      "ssap://t/error": [{"send": {"type": "error", "id": "$id"}}],
      "ssap://t/error-text": [{"send": {"type": "error", "id": "$id", "error": "404 no such service"}}],
      "ssap://t/registered": [{"send": {"type": "registered", "id": "$id", "payload": {"client-key": "SECRET"}}}],
      "ssap://t/no-type": [{"send": {"id": "$id"}}]
  }})"));
  auto client = connect(tv);
  struct Case {
    std::string_view uri;
    std::string result;  // the payload as JSON, or the error text
  };
  const Case cases[] = {
      {"ssap://t/ok", R"({"returnValue":true,"v":1})"},
      {"ssap://t/no-return-value", R"({"v":2})"},
      {"ssap://t/no-payload", "null"},
      {"ssap://t/refused", "телевизор ответил ошибкой: returnValue:false"},
      {"ssap://t/refused-text", "телевизор ответил ошибкой: нельзя"},
      {"ssap://t/error", "телевизор ответил ошибкой: неизвестная ошибка"},
      {"ssap://t/error-text", "телевизор ответил ошибкой: 404 no such service"},
      {"ssap://t/registered",
       R"(телевизор ответил ошибкой: неожиданный ответ: {"id":"9","payload":{"client-key":"***"},"type":"registered"})"},
      {"ssap://t/no-type", R"(телевизор ответил ошибкой: неожиданный ответ: {"id":"10"})"},
  };
  block_on(client.register_(std::nullopt));
  for (const auto& c : cases) {
    auto answer = block_on(client.request(std::string(c.uri), json::Object()));
    EXPECT_EQ(answer ? json::to_string(*answer) : answer.error().message(), c.result) << c.uri;
  }
}

TEST_P(Ssap, ForeignMessagesNeverExtendTheWait) {
  std::string flood;
  for (int i = 0; i < 80; ++i) {
    flood += R"({"send": {"type": "response", "id": 2, "payload": {}}}, {"delay_ms": 25},)";
  }
  FakeTv tv(options(R"({"uris": {"ssap://t/flood": [)" + flood +
                    R"({"send": {"type": "response", "id": "$id", "payload": {}}}]}})"));
  auto client = connect(tv);
  log::Capture capture;
  auto start = std::chrono::steady_clock::now();
  // The numeric id 2 is not the text "2": every one of these messages is foreign.
  EXPECT_EQ(client.take_id(), "1");
  auto answer = block_on(client.request("ssap://t/flood", json::Object()));
  EXPECT_EQ(error_of(answer), "нет ответа за 300ms");
  // Had each message extended it, the wait would have lasted the whole flood (2 s) and ended
  // with the answer.
  EXPECT_LT(since(start), 1500ms);
  EXPECT_TRUE(capture.contains("сообщение SSAP не относится к текущему запросу"));
}

TEST_P(Ssap, TimeoutAndNonJsonLeaveTheConnectionUsable) {
  FakeTv tv(options(R"({"late_ms": 450, "uris": {"ssap://t/late": "late", "ssap://t/text": "non-json"}})"));
  auto client = connect(tv);
  log::Capture capture;
  EXPECT_EQ(error_of(block_on(client.request("ssap://t/late", json::Object()))), "нет ответа за 300ms");
  // The late answer comes while this request waits: it is discarded, and this one still succeeds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(block_on(client.recv_for("none", 1s))), "нет ответа за 1s");
  EXPECT_GE(since(start), 1s);
  EXPECT_TRUE(block_on(client.request("ssap://audio/getVolume", json::Object())));
  EXPECT_TRUE(capture.contains("сообщение SSAP не относится к текущему запросу"));

  auto json_error = block_on(client.request("ssap://t/text", json::Object()));
  ASSERT_FALSE(json_error);
  EXPECT_EQ(json_error.error().kind(), SsapError::Kind::json);
  EXPECT_TRUE(block_on(client.request("ssap://audio/getVolume", json::Object())));
}

// The TV ends the connection while a request waits (with a close frame, or by dropping the TCP
// connection: a TV switched off at the wall), or between two requests: the request that finds
// the connection gone learns that the TV closed it, every later one gets a transport error.
TEST_P(Ssap, ClosedByTheTvThenEveryOperationFails) {
  FakeTv tv(options(R"({"uris": {"ssap://t/bye": "close", "ssap://t/drop": [{"drop": true}],
      "ssap://t/answer-then-bye": [{"send": {"type": "response", "id": "$id", "payload": {}}}, {"close": true}]
  }})"));
  std::size_t connections = 0;
  for (std::string uri : {"ssap://t/bye", "ssap://t/drop", "ssap://t/answer-then-bye"}) {
    SCOPED_TRACE(uri);
    auto client = connect(tv);
    ++connections;
    auto closed = block_on(client.request(uri, json::Object()));
    if (uri.ends_with("answer-then-bye")) {
      ASSERT_TRUE(closed) << closed.error().message();
      ASSERT_TRUE(tv.wait_for("closed", "ssap", connections, 15s));
      closed = block_on(client.request("ssap://audio/getVolume", json::Object()));
    }
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), SsapError::Kind::closed);
    EXPECT_EQ(closed.error().message(), "соединение закрыто телевизором");
    auto next = block_on(client.request("ssap://audio/getVolume", json::Object()));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), SsapError::Kind::transport);
    auto start = std::chrono::steady_clock::now();
    block_on(client.close());
    // Nothing to wait for: the connection has ended already.
    EXPECT_LT(since(start), 1500ms);
  }
}

TEST_P(Ssap, OperationsSendTheirPayloadsAndReadTheAnswers) {
  FakeTv tv(options(R"({"uris": {
      "ssap://tv/getExternalInputList": [{"send": {"type": "response", "id": "$id",
          "payload": {"returnValue": true, "devices": [{"label": "no id"}]}}}]
  }})"));
  auto client = connect(tv);
  ASSERT_TRUE(block_on(client.launch("net.lumora.tandem", json::Value())));
  json::Object params;
  params.set("room", "123456");
  ASSERT_TRUE(block_on(client.launch("net.lumora.tandem", params)));
  ASSERT_TRUE(block_on(client.set_mute(true)));
  auto pointer = block_on(client.pointer_socket_url());
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, fmt::format("{}://127.0.0.1:{}/pointer", GetParam() ? "wss" : "ws", tv.port()));
  auto inputs = block_on(client.external_inputs());
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->empty());

  auto texts = wire_texts(tv);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(
      texts[0],
      R"({"id":"1","payload":{"id":"net.lumora.tandem"},"type":"request","uri":"ssap://system.launcher/launch"})");
  EXPECT_EQ(
      texts[1],
      R"({"id":"2","payload":{"id":"net.lumora.tandem","params":{"room":"123456"}},"type":"request","uri":"ssap://system.launcher/launch"})");
  EXPECT_EQ(texts[2], R"({"id":"3","payload":{"mute":true},"type":"request","uri":"ssap://audio/setMute"})");
  EXPECT_EQ(
      texts[3],
      R"({"id":"4","payload":{},"type":"request","uri":"ssap://com.webos.service.networkinput/getPointerInputSocket"})");
}

TEST_P(Ssap, InputListAndPointerAddressFromTheDefaultsAndWithoutThem) {
  FakeTv tv(options(R"({"uris": {
      "ssap://com.webos.service.networkinput/getPointerInputSocket":
          [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}}],
      "ssap://tv/getExternalInputList": [{"send": {"type": "response", "id": "$id", "payload": {}}}]
  }})"));
  auto client = connect(tv);
  EXPECT_EQ(error_of(block_on(client.pointer_socket_url())),
            "телевизор ответил ошибкой: ответ без socketPath");
  auto inputs = block_on(client.external_inputs());
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->empty());

  FakeTv defaults(options());
  auto other = connect(defaults);
  inputs = block_on(other.external_inputs());
  ASSERT_TRUE(inputs);
  EXPECT_EQ(*inputs, (std::vector<ExternalInput>{{"HDMI_1", "HDMI 1", true}}));
}

TEST_P(Ssap, CloseSendsAFrameWithoutStatusAndIsBoundedWhenTheTvNeverAnswers) {
  FakeTv tv(options());
  auto client = connect(tv);
  block_on(client.close());
  ASSERT_TRUE(tv.wait_for("close-received", "ssap", 1, 15s));
  // 1005: the frame carried no status code.
  auto close_frames = tv.events("close-received");
  const json::Value* code = close_frames[0].as_object()->find("code");
  ASSERT_TRUE(code && code->as_uint());
  EXPECT_EQ(*code->as_uint(), 1005u);
  auto after = block_on(client.request("ssap://audio/getVolume", json::Object()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), SsapError::Kind::transport);

  FakeTv silent(options(R"({"close_reply": false})"));
  auto stuck = connect(silent);
  auto start = std::chrono::steady_clock::now();
  block_on(stuck.close());
  auto took = since(start);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(silent.wait_for("closed", "ssap", 1, 15s));
}

TEST_P(Ssap, ClientKeysNeverReachLogsOrErrors) {
  log::set_filter(*log::Filter::parse("info,lumora_lg_ssap=debug"));
  FakeTv tv(options(R"({"keys": ["STORED-SECRET"], "issue_key": "ISSUED-SECRET", "uris": {
      "ssap://t/registered": [{"send": {"type": "registered", "id": "$id",
                                        "payload": {"client-key": "ISSUED-SECRET"}}}],
      "ssap://t/foreign": [{"send": {"type": "registered", "id": "x", "payload": {"client-key": "ISSUED-SECRET"}}},
                           {"text": "{\"client-key\": \"ISSUED-SECRET\""}]
  }})"));
  log::Capture capture;
  std::vector<std::string> errors;
  {
    auto client = connect(tv);
    auto pairing = block_on(client.register_(std::nullopt));
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->client_key, "ISSUED-SECRET");
    errors.push_back(error_of(block_on(client.request("ssap://t/registered", json::Object()))));
    errors.push_back(error_of(block_on(client.request("ssap://t/foreign", json::Object()))));
  }
  auto client = connect(tv);
  ASSERT_TRUE(block_on(client.register_("STORED-SECRET")));
  log::set_filter(log::Filter::default_filter());

  EXPECT_TRUE(capture.contains("ssap →"));
  EXPECT_TRUE(capture.contains("ssap ←"));
  EXPECT_TRUE(capture.contains("***"));
  for (std::string_view secret : {"STORED-SECRET", "ISSUED-SECRET"}) {
    EXPECT_FALSE(capture.contains(secret)) << capture.text();
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, Ssap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// One request of `payload` as text, without waiting for its answer.
boost::asio::awaitable<SsapResult<>> send_request(SsapClient& client, std::string payload) {
  json::Object message;
  message.set("id", client.take_id());
  message.set("type", "request");
  message.set("uri", "ssap://audio/setVolume");
  message.set("payload", std::move(payload));
  json::Value value(std::move(message));
  co_return co_await client.send_json(value);
}

// A TV that keeps the SSAP socket open but stops reading: the write that no longer goes out fails
// within the request time-out, and the client is unusable afterwards.
TEST_P(Ssap, ASendToATvThatStopsReadingFailsWithinTheRequestTimeout) {
  FakeTv tv(options(R"({"uris": {"ssap://audio/getVolume": [{"stop_reading": true}]}})"));
  auto client = connect(tv);
  ASSERT_TRUE(block_on(client.register_(std::nullopt)));
  EXPECT_EQ(error_of(block_on(client.request("ssap://audio/getVolume", json::Object()))),
            "нет ответа за 300ms");
  auto stall = test::send_until_stalled([&](const std::string& text) { return send_request(client, text); });
  EXPECT_EQ(stall.error, "The socket was closed due to a timeout");
  EXPECT_GE(stall.took, 300ms);
  EXPECT_LT(stall.took, 3s);
  EXPECT_EQ(error_of(block_on(client.request("ssap://audio/getVolume", json::Object()))),
            "The socket was closed due to a timeout");
}

TEST(SsapConnect, FailuresAreTransportErrors) {
  namespace asio = boost::asio;
  FakeTvOptions tls{.tls = true};
  FakeTv tv(tls);
  auto pinned = config_for(tv);
  auto fingerprint = testing::openssl_fingerprint(tv.cert());

  // The pin matches in any letter case.
  std::string lower = fingerprint;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  pinned.fingerprint = lower;
  auto ok = block_on(SsapClient::connect(pinned));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->fingerprint(), fingerprint);

  // Another certificate than the pinned one.
  std::string other = fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  pinned.fingerprint = other;
  auto refused = block_on(SsapClient::connect(pinned));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SsapError::Kind::transport);
  EXPECT_EQ(refused.error().message(),
            "отпечаток сертификата ТВ изменился: ожидался " + other + ", получен " + fingerprint);
  EXPECT_TRUE(tv.events("recv").empty());

  // Nothing listens.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto free_port = closed.local_endpoint().port();
  closed.close();
  tv::SsapConfig nobody{.host = "127.0.0.1", .port = free_port, .secure = false};
  auto refused_tcp = block_on(SsapClient::connect(nobody));
  ASSERT_FALSE(refused_tcp);
  EXPECT_EQ(refused_tcp.error().kind(), SsapError::Kind::transport);

  // A host that accepts the connection and then never answers the handshake.
  for (bool secure : {false, true}) {
    asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
    tv::SsapConfig hanging{.host = "127.0.0.1", .port = mute.local_endpoint().port(), .secure = secure};
    auto start = std::chrono::steady_clock::now();
    auto timed_out = block_on(SsapClient::connect(hanging, 400ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), SsapError::Kind::transport);
    EXPECT_EQ(timed_out.error().message(), "The socket was closed due to a timeout");
    EXPECT_GE(since(start), 400ms);
    EXPECT_LT(since(start), 5s);
  }

  // wss towards a plain WebSocket server fails in the TLS handshake.
  FakeTv plain;
  auto mismatch = block_on(SsapClient::connect(tv::SsapConfig{.host = "127.0.0.1", .port = plain.port()}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), SsapError::Kind::transport);
}

TEST(SsapConnect, BareAndBracketedIpv6Hosts) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor probe(io);
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  probe.close();
  for (bool tls : {false, true}) {
    FakeTv tv(FakeTvOptions{.tls = tls, .host = "::1"});
    for (std::string host : {"::1", "[::1]"}) {
      auto config = config_for(tv);
      config.host = host;
      auto client = block_on(SsapClient::connect(config));
      ASSERT_TRUE(client) << host << ": " << client.error().message();
      EXPECT_TRUE(block_on(client->request("ssap://audio/getVolume", json::Object()))) << host;
    }
  }
}

}  // namespace
}  // namespace lumora::lg_ssap
