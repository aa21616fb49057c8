#include "support.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace lumora::signaling::test {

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
