/*
 * Starts real servers on loopback and looks at them from both sides: with curl, openssl and Python
 * clients from outside, and through the Server handle, its metrics and captured log records from
 * inside. A test fills a Config, starts the server, builds its URLs from the port actually bound,
 * and ends with test::stop, which takes the server by move. Anything needed from the server
 * afterwards, such as its port, must be read before that. Start failures come back as error values
 * and are compared by their text.
 */
#include "lumora/signaling/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <regex>

#include "lumora/core/log.hpp"
#include "lumora/signaling/tls.hpp"
#include "support.hpp"

namespace lumora::signaling {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::curl;
using testing::Process;
using testing::run;
using testing::TempDir;

// Prints "open" once the handshake is done, then waits up to 20 s for the server to end the
// connection and prints "closed". Each line is flushed because the test reads it through a pipe
// while the script still runs. A second argument names the CA file for TLS. If the 20 s run out,
// the timeout exception escapes and the exit status is not 0.
constexpr const char* kWsClient = R"(
import asyncio, ssl, sys, websockets
async def main():
    ctx = ssl.create_default_context(cafile=sys.argv[2]) if len(sys.argv) > 2 else None
    async with websockets.connect(sys.argv[1], ssl=ctx, open_timeout=5, close_timeout=1) as ws:
        print("open", flush=True)
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed:
            print("closed", flush=True)
asyncio.run(main())
)";

// Prints the content type first, then one line for each sample. The empty ProxyHandler keeps proxy
// settings in the environment from diverting the loopback request. A sample without labels still
// prints an empty label column, which leaves two spaces before its value.
constexpr const char* kPrometheusReader = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
with opener.open(sys.argv[1], timeout=5) as r:
    print(r.headers["Content-Type"])
    text = r.read().decode()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in s.labels.items())
        print(family.name, family.type, s.name, labels, s.value)
)";

// Valid only after a successful start, since the port comes from the bound address and the scheme
// from the TLS state in use.
std::string base_url(const Server& server) {
  return fmt::format("{}://127.0.0.1:{}", server.tls() ? "https" : "http", server.addr().port());
}

// The first field with the key wins. A missing field gives nullopt, which compares unequal to any
// string, even an empty one.
std::optional<std::string> field(const log::Record& record, std::string_view key) {
  for (const auto& f : record.fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

TEST(Server, StartReportsAddressUrlAndFingerprint) {
  for (bool with_tls : {false, true}) {
    // Must exist before the start, because the line looked for below is logged while the server
    // starts.
    log::Capture capture;
    Config config;
    if (with_tls) config.tls = SelfSigned{};
    auto server = test::start(config);
    ASSERT_TRUE(server) << server.error();
    unsigned short port = server->addr().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server->addr().address().to_string(), "127.0.0.1");
    EXPECT_EQ(server->ws_url("127.0.0.1"),
              fmt::format("{}://127.0.0.1:{}/ws", with_tls ? "wss" : "ws", port));
    EXPECT_EQ(server->ws_url("fe80::1"), fmt::format("{}://fe80::1:{}/ws", with_tls ? "wss" : "ws", port));
    EXPECT_EQ(server->tls().has_value(), with_tls);
    // Without TLS the log line still carries the fingerprint field, holding a dash.
    std::string fingerprint = with_tls ? server->tls()->fingerprint : "-";
    if (with_tls) {
      // A SHA-256 digest is 32 bytes: 64 hex digits and 31 separators make 95 characters.
      EXPECT_EQ(fingerprint.size(), 95u);
    }

    auto records = capture.records();
    auto listening = std::find_if(records.begin(), records.end(),
                                  [](const log::Record& r) { return r.message == "signaling listening"; });
    ASSERT_NE(listening, records.end());
    EXPECT_EQ(listening->level, log::Level::info);
    EXPECT_EQ(listening->target, "lumora_signaling");
    EXPECT_EQ(field(*listening, "addr"), fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(field(*listening, "tls"), with_tls ? "true" : "false");
    EXPECT_EQ(field(*listening, "fingerprint"), fingerprint);
    test::stop(std::move(*server));
  }
}

TEST(Server, StartFailuresPassTheCauseThrough) {
  asio::io_context io;
  // Port 0 lets the system choose, and the acceptor listens at once. It has to live through the
  // loop below, or the port would be free again when the first case tries it.
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
  unsigned short taken = holder.local_endpoint().port();
  TempDir dir;
  auto pem = *tls::self_signed_pem({});
  test::write_file(dir.path() / "cert.pem", pem.cert_pem);
  test::write_file(dir.path() / "key.pem", pem.key_pem);
  // A second call makes a new key pair, so this key is valid by itself but does not belong to
  // cert.pem.
  test::write_file(dir.path() / "other-key.pem", tls::self_signed_pem({})->key_pem);

  struct Case {
    std::function<void(Config&)> setup;
    std::string error;
  };
  // The cases fail at successive steps: binding, opening a file, finding a certificate in readable
  // PEM, and matching two files that each parse. Only the bind error is expected to name its
  // address; the file errors carry the bare cause.
  for (const auto& c : std::vector<Case>{
           {[&](Config& cfg) {
              cfg.bind = {asio::ip::address_v4::any(), taken};
            },
            fmt::format("bind 0.0.0.0:{}: Address already in use", taken)},
           {[&](Config& cfg) {
              cfg.tls = TlsFiles{dir.path() / "missing.pem", dir.path() / "key.pem"};
            },
            "No such file or directory"},
           {[&](Config& cfg) {
              cfg.tls = TlsFiles{dir.path() / "key.pem", dir.path() / "key.pem"};
            },
            "no certificate in PEM"},
           {[&](Config& cfg) {
              cfg.tls = TlsFiles{dir.path() / "cert.pem", dir.path() / "other-key.pem"};
            },
            "key values mismatch"},
       }) {
    Config config;
    c.setup(config);
    auto server = test::start(config);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().to_string(), c.error);
  }
}

TEST(Server, ShutdownFreesThePortAtOnce) {
  auto first = test::start(Config{});
  ASSERT_TRUE(first) << first.error();
  auto port = first->addr().port();
  // The server closes this connection first, leaving its side in TIME_WAIT.
  EXPECT_EQ(curl({"-H", "Connection: close", base_url(*first) + "/healthz"}).status, 200);
  test::stop(std::move(*first));

  Config again;
  // The same port is asked for explicitly. On Linux a bind over a connection in TIME_WAIT fails
  // unless the listener sets SO_REUSEADDR, so this start depends on that option.
  again.bind.port(port);
  auto second = test::start(again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(curl({base_url(*second) + "/healthz"}).body, "ok");
  test::stop(std::move(*second));
}

TEST(Server, ShutdownGivesOpenWebSocketsTheGracePeriodThenClosesThem) {
  TempDir dir;
  test::write_file(dir.path() / "client.py", kWsClient);
  for (bool with_tls : {false, true}) {
    Config config;
    if (with_tls) config.tls = SelfSigned{{"127.0.0.1"}};
    auto server = test::start(config);
    ASSERT_TRUE(server) << server.error();
    std::vector<std::string> argv{"/usr/bin/python3", (dir.path() / "client.py").string(),
                                  server->ws_url("127.0.0.1")};
    testing::ProcessOptions options;
    options.capture_stdout = true;
    if (with_tls) {
      // The client trusts exactly the server's certificate and checks its IP address entry.
      auto out =
          run({"sh", "-c",
               fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | openssl x509",
                           server->addr().port())})
              .out;
      // The empty stdin makes s_client leave after the handshake, and x509 keeps only the PEM
      // block of its output. The certificate is self-signed, so it can serve as its own CA file.
      test::write_file(dir.path() / "ca.pem", out);
      argv.push_back((dir.path() / "ca.pem").string());
    }
    Process client(argv, options);
    // Shutdown must not begin before the WebSocket is established, or there would be no open one
    // to wait for.
    ASSERT_EQ(client.read_line(10s), "open");

    // An idle keep-alive connection must not hold the shutdown up; the WebSocket does, for 2 s.
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::address_v4::loopback(), server->addr().port()});

    auto started = std::chrono::steady_clock::now();
    test::stop(std::move(*server));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the grace period was given, with 100 ms of slack. The upper one
    // shows that the server ended the connection, as the client would have waited 20 s.
    EXPECT_GE(took, 1900ms);
    EXPECT_LE(took, 3500ms);
    // This line and the status 0 mean the client saw the connection close, not its own timeout.
    EXPECT_EQ(client.read_line(5s), "closed");
    EXPECT_EQ(client.wait_for(5s), 0);
  }
}

TEST(Server, ShutdownWithoutOpenConnectionsIsImmediate) {
  auto server = test::start(Config{});
  ASSERT_TRUE(server);
  EXPECT_EQ(curl({base_url(*server) + "/healthz"}).status, 200);
  auto started = std::chrono::steady_clock::now();
  test::stop(std::move(*server));
  // Far below the 2 s grace period, so a shutdown that sat it out with nothing open would fail
  // here.
  EXPECT_LE(std::chrono::steady_clock::now() - started, 500ms);
}

TEST(Server, Routes) {
  auto server = test::start(Config{});
  ASSERT_TRUE(server);
  std::string url = base_url(*server);

  auto health = curl({url + "/healthz"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  // Raised through the handle, so the page has to show the live counters.
  server->metrics()->pair_ok += 3;
  auto metrics = curl({url + "/metrics"});
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The expected text is rendered after the reply, so the two match only because serving /healthz
  // and /metrics changes no metric.
  EXPECT_EQ(metrics.body, server->metrics()->render());
  // The newlines on both sides demand the whole line: a value of 30 or a longer metric name would
  // not match.
  EXPECT_NE(metrics.body.find("\nlumora_pair_ok_total 3\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // A query does not affect the route, a known path with the wrong method gives 405 and not 404,
  // and a plain GET on /ws is refused because it asks for no upgrade.
  for (const auto& c : std::vector<Case>{
           {{url + "/"}, 404},
           {{url + "/index.html"}, 404},
           {{url + "/healthz?probe=1"}, 200},
           {{"-X", "POST", url + "/healthz"}, 405},
           {{"-X", "DELETE", url + "/metrics"}, 405},
           {{url + "/ws"}, 400},
       }) {
    auto reply = curl(c.args);
    EXPECT_EQ(reply.status, c.status) << c.args.back();
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "");
    }
  }
  test::stop(std::move(*server));
}

TEST(Server, CrossOriginIsPermissive) {
  TempDir dir;
  test::write_file(dir.path() / "index.html", "<p>receiver</p>");
  Config config;
  // With a folder set, /index.html and /missing reach the static files, so the headers are checked
  // on a served file and on a 404 as well as on the fixed routes.
  config.static_dir = dir.path();
  auto server = test::start(config);
  ASSERT_TRUE(server);
  std::string url = base_url(*server);

  for (const std::string path : {"/healthz", "/metrics", "/index.html", "/missing"}) {
    auto reply = curl({"-H", "Origin: http://tv.example:9000", url + path});
    EXPECT_EQ(reply.headers["access-control-allow-origin"], "*") << path;
    EXPECT_EQ(reply.headers["access-control-expose-headers"], "*") << path;
  }
  // A preflight gets its 200 whatever the path, even where no route exists, so it has to be
  // answered before routing could turn it into a 404 or 405.
  for (const std::string path : {"/healthz", "/ws", "/anything/at/all"}) {
    auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://tv.example:9000", "-H",
                           "Access-Control-Request-Method: PUT", "-H",
                           "Access-Control-Request-Headers: x-custom, content-type", url + path});
    EXPECT_EQ(preflight.status, 200) << path;
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*") << path;
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "*") << path;
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "*") << path;
  }
  test::stop(std::move(*server));
}

TEST(Server, StaticFolderServesTheReceiverPageAndNothingOutsideIt) {
  TempDir dir;
  // The root is one level below the temporary folder, so secret.txt really exists where the
  // escaping paths point. A 404 for them then means refusal, not absence.
  auto root = dir.path() / "receiver-web";
  test::write_file(root / "index.html", "<!doctype html><title>Приёмник</title>");
  test::write_file(root / "assets" / "main.js", "export const x = 1;\n");
  // The upper-case extension must still give text/css.
  test::write_file(root / "assets" / "style.CSS", "body{}");
  // The length is passed because the literal begins with a zero byte; built from the pointer alone
  // the string would be empty.
  test::write_file(root / "app.wasm", std::string("\0asm\1\0\0\0", 8));
  test::write_file(root / "logo.svg", "<svg/>");
  test::write_file(root / "sub" / "index.html", "sub page");
  test::write_file(root / "empty" / ".keep", "");
  test::write_file(root / "blob.bin", "x");
  std::string big(200'000, '\0');
  // The bytes repeat every 251 positions, a prime, so blocks of a power-of-two size do not line up
  // with the pattern. A block lost, repeated or swapped in transfer changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  test::write_file(root / "big.bin", big);
  test::write_file(dir.path() / "secret.txt", "outside");
  // Two links lead out of the root, one to a file and one to a folder, and must not be followed.
  // The third stays inside and is served like its target.
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "leak.txt");
  std::filesystem::create_symlink(dir.path(), root / "up");
  std::filesystem::create_symlink(root / "logo.svg", root / "alias.svg");

  Config config;
  config.static_dir = root;
  auto server = test::start(config);
  ASSERT_TRUE(server);
  std::string url = base_url(*server);

  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
  // Escapes are decoded before the lookup: %61 is "a" and finds the assets folder, while %2e%2e
  // and %2f become ".." and "/" and must be refused like the plain forms. A folder path ending in
  // a slash serves its index.html, or 404 if it has none; without the slash it redirects.
  for (const auto& c : std::vector<Case>{
           {"/", 200, "text/html", "<!doctype html><title>Приёмник</title>"},
           {"/index.html?v=2", 200, "text/html", "<!doctype html><title>Приёмник</title>"},
           {"/assets/main.js", 200, "text/javascript", "export const x = 1;\n"},
           {"/assets/style.CSS", 200, "text/css", "body{}"},
           {"/app.wasm", 200, "application/wasm", std::string("\0asm\1\0\0\0", 8)},
           {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
           {"/alias.svg", 200, "image/svg+xml", "<svg/>"},
           {"/blob.bin", 200, "application/octet-stream", "x"},
           {"/big.bin", 200, "application/octet-stream", big},
           {"/%61ssets/main.js", 200, "text/javascript", "export const x = 1;\n"},
           {"/sub/", 200, "text/html", "sub page"},
           {"/sub", 307, "", ""},
           {"/empty/", 404, "", ""},
           {"/missing.js", 404, "", ""},
           {"/../secret.txt", 404, "", ""},
           {"/assets/../../secret.txt", 404, "", ""},
           {"/%2e%2e/secret.txt", 404, "", ""},
           {"/..%2fsecret.txt", 404, "", ""},
           {"//etc/passwd", 404, "", ""},
           {"/leak.txt", 404, "", ""},
           {"/up/secret.txt", 404, "", ""},
           {"/index.html%00.js", 404, "", ""},
       }) {
    // Without --path-as-is curl would itself shorten /../secret.txt to /secret.txt, and the server
    // would never see the dots.
    auto reply = curl({"--path-as-is", url + c.path});
    EXPECT_EQ(reply.status, c.status) << c.path;
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply.headers["content-type"], c.content_type) << c.path;
    }
    // Compared as a bool so that a mismatch in big.bin does not print 200,000 bytes.
    EXPECT_TRUE(reply.body == c.body) << c.path;
  }
  // The target is relative: resolved against /sub, "sub/" gives /sub/. The query has to survive
  // the redirect.
  EXPECT_EQ(curl({url + "/sub"}).headers["location"], "sub/");
  EXPECT_EQ(curl({url + "/sub?x=1"}).headers["location"], "sub/?x=1");

  auto head = curl({"-I", url + "/big.bin"});
  EXPECT_EQ(head.status, 200);
  // HEAD reports the full file size although no body follows.
  EXPECT_EQ(head.headers["content-length"], "200000");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(curl({"-X", "PUT", url + "/index.html"}).status, 405);
  test::stop(std::move(*server));
}

TEST(Server, MetricsReadByThePrometheusParser) {
  TempDir dir;
  test::write_file(dir.path() / "read.py", kPrometheusReader);
  auto server = test::start(Config{});
  ASSERT_TRUE(server);
  // Takes the gauge from 0 to -1, which must come out as a negative number and not wrap around.
  server->metrics()->peers_active -= 1;
  // Index 2 is prflx, after host and srflx, as the labels in the expected lines show.
  server->metrics()->connections[2] += 4;
  auto out = run({"/usr/bin/python3", (dir.path() / "read.py").string(), base_url(*server) + "/metrics"}).out;
  test::stop(std::move(*server));

  EXPECT_EQ(out.substr(0, out.find('\n')), "text/plain; version=0.0.4; charset=utf-8");
  std::vector<std::string> lines;
  std::istringstream in(out.substr(out.find('\n') + 1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The whole list is compared in order, so adding, renaming or moving a metric means changing it
  // here too. The parser strips _total from a counter's family name but leaves it on the sample,
  // and reads values as floats, hence 4.0.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "lumora_rooms_created counter lumora_rooms_created_total  0.0",
                       "lumora_peers_registered counter lumora_peers_registered_total  0.0",
                       "lumora_pair_ok counter lumora_pair_ok_total  0.0",
                       "lumora_pair_failed counter lumora_pair_failed_total  0.0",
                       "lumora_pair_throttled counter lumora_pair_throttled_total  0.0",
                       "lumora_ice_credentials counter lumora_ice_credentials_total  0.0",
                       "lumora_sessions_started counter lumora_sessions_started_total  0.0",
                       "lumora_es_relay_pairs counter lumora_es_relay_pairs_total  0.0",
                       "lumora_es_relay_rejected counter lumora_es_relay_rejected_total  0.0",
                       "lumora_es_relay_timeouts counter lumora_es_relay_timeouts_total  0.0",
                       "lumora_connections counter lumora_connections_total candidate_type=host 0.0",
                       "lumora_connections counter lumora_connections_total candidate_type=srflx 0.0",
                       "lumora_connections counter lumora_connections_total candidate_type=prflx 4.0",
                       "lumora_connections counter lumora_connections_total candidate_type=relay 0.0",
                       "lumora_es_relay_bytes counter lumora_es_relay_bytes_total direction=pc_to_tv 0.0",
                       "lumora_es_relay_bytes counter lumora_es_relay_bytes_total direction=tv_to_pc 0.0",
                       "lumora_peers_active gauge lumora_peers_active  -1.0",
                       "lumora_es_relay_active gauge lumora_es_relay_active  0.0",
                   }));
}

TEST(Server, TlsCertificateAsRealClientsSeeIt) {
  Config config;
  config.tls = SelfSigned{{"localhost", "127.0.0.1"}};
  auto server = test::start(config);
  ASSERT_TRUE(server);
  TempDir dir;
  auto port = server->addr().port();
  auto cert =
      run({"sh", "-c",
           fmt::format("openssl s_client -connect 127.0.0.1:{} -servername localhost </dev/null 2>/dev/null "
                       "| openssl x509",
                       port)})
          .out;
  test::write_file(dir.path() / "cert.pem", cert);
  // Queries the saved certificate; -noout leaves out the PEM block, so only the requested property
  // is returned.
  auto x509 = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"openssl", "x509", "-in", (dir.path() / "cert.pem").string(), "-noout"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
  };
  // Ties the fingerprint reported by the server to the certificate it really presents. The text
  // around it is openssl's own and is matched exactly.
  EXPECT_EQ(x509({"-fingerprint", "-sha256"}), "sha256 Fingerprint=" + server->tls()->fingerprint + "\n");
  EXPECT_EQ(x509({"-ext", "subjectAltName"}),
            "X509v3 Subject Alternative Name: \n    DNS:localhost, IP Address:127.0.0.1\n");
  // The validity dates are fixed and do not depend on the clock at the start.
  EXPECT_EQ(x509({"-dates"}), "notBefore=Jan  1 00:00:00 1975 GMT\nnotAfter=Jan  1 00:00:00 4096 GMT\n");

  // Trusting exactly this certificate, curl checks the name and the address entries.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto reply =
        curl({"--cacert", (dir.path() / "cert.pem").string(), "--resolve",
              fmt::format("localhost:{}:127.0.0.1", port), fmt::format("https://{}:{}/healthz", host, port)});
    EXPECT_EQ(reply.status, 200) << host;
    EXPECT_EQ(reply.body, "ok") << host;
  }
  // The two options set both the lowest and the highest version to TLS 1.2, so the handshake
  // cannot settle on a newer one.
  EXPECT_EQ(curl({"--cacert", (dir.path() / "cert.pem").string(), "--tlsv1.2", "--tls-max", "1.2",
                  base_url(*server) + "/healthz"})
                .body,
            "ok");
  test::stop(std::move(*server));
}

}  // namespace
}  // namespace lumora::signaling
