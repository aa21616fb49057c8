#include "support.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace lumora::signaling::test {
using namespace std::chrono_literals;

testing::Process host(std::vector<std::string> flags, std::string log,
                      std::map<std::string, std::string> env) {
  flags.insert(flags.begin(), LUMORA_SIGNALING_HOST);
  testing::ProcessOptions options;
  options.capture_stdout = true;
  options.env = std::move(env);
  options.env["LUMORA_LOG"] = std::move(log);
  return testing::Process(flags, options);
}

std::optional<Listening> wait_listening(testing::Process& host) {
  static const std::regex kLine(
      R"( INFO lumora_signaling: signaling listening addr=(\S+) tls=(\S+) fingerprint=(\S+)$)");
  while (auto line = host.read_line(10s)) {
    std::smatch m;
    if (std::regex_search(*line, m, kLine)) return Listening{m[1], m[2], m[3]};
  }
  return std::nullopt;
}

HttpResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "10", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = testing::run(argv);
  HttpResult http;
  auto end = result.out.find("\r\n\r\n");
  if (result.status != 0 || end == std::string::npos) return http;
  std::istringstream head(result.out.substr(0, end));
  std::string line;
  std::getline(head, line);
  http.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.find_first_not_of(' ', colon + 1);
    http.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  http.body = result.out.substr(end + 4);
  return http;
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace lumora::signaling::test
