#pragma once
// Shared by the signaling tests: synchronous start and stop of a `Server` on the shared pool, and
// HTTP requests through curl.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumora/core/block_on.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/signaling/server.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::signaling::test {

using runtime::block_on;

inline Result<Server> start(Config config) { return block_on(Server::start(std::move(config))); }

inline void stop(Server server) {
  boost::asio::co_spawn(runtime::executor(), Server::shutdown(std::move(server)), boost::asio::use_future)
      .get();
}

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// `curl -sS -i` with `args` appended (URL, methods, headers, --cacert ...).
HttpResult curl(const std::vector<std::string>& args);

// What the test host prints once it listens.
struct Listening {
  std::string addr;
  std::string tls;
  std::string fingerprint;
};

// The test host program with `flags`, its log (filtered by `log`) on the captured standard output,
// and `env` added to its environment.
testing::Process host(std::vector<std::string> flags, std::string log = "info",
                      std::map<std::string, std::string> env = {});
std::optional<Listening> wait_listening(testing::Process& host);

void write_file(const std::filesystem::path& path, const std::string& data);
std::string read_file(const std::filesystem::path& path);

}  // namespace lumora::signaling::test
