#pragma once
// The routing table of the signaling listener: "/healthz", "/metrics", "/ws", and the static
// folder for every other path, all under request logging and a permissive cross-origin policy.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "static_files.hpp"

namespace lumora::signaling {
struct Shared;
}

namespace lumora::signaling::detail {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::vector<std::pair<boost::beast::http::field, std::string>> headers;
  std::string body;
  std::optional<StaticFile> file;  // streamed instead of `body`
  std::string failure;             // why a 5xx answer was given, for the log
};

class Router {
 public:
  Router(std::shared_ptr<Shared> shared, const std::optional<std::filesystem::path>& static_dir);

  // GET "/ws" with valid upgrade headers: the caller upgrades the connection.
  static bool is_ws_upgrade(const Request& request);
  // Every other request, cross-origin preflights included.
  Reply respond(const Request& request) const;
  // The headers of the cross-origin policy on every answer that is not a preflight.
  static void add_cors(std::vector<std::pair<boost::beast::http::field, std::string>>& headers);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<StaticDir> static_dir_;
};

}  // namespace lumora::signaling::detail
