/*
 * Turns a parsed HTTP request into a Reply value without writing to the network itself. respond
 * answers cross-origin preflights first, then matches the path without its query, and hands paths
 * outside the fixed routes to the static folder if one is set. is_ws_upgrade has to be asked
 * before respond, because respond answers a GET on "/ws" with 400 even when its upgrade headers
 * are valid.
 */
#include "router.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "lumora/signaling/server.hpp"

namespace lumora::signaling::detail {
namespace http = boost::beast::http;
namespace {

// The view points into the request, which must outlive it. Without a '?' find gives npos and
// substr keeps the whole target; "/healthz?x=1" yields "/healthz".
std::string_view path_of(const Request& request) {
  std::string_view target = request.target();
  return target.substr(0, target.find('?'));
}

Reply text_reply(http::status status, std::string content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back(http::field::content_type, std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

Reply method_not_allowed(std::string allow) {
  Reply reply;
  reply.status = http::status::method_not_allowed;
  reply.headers.emplace_back(http::field::allow, std::move(allow));
  return reply;
}

// An OPTIONS request without that header goes through the routing table instead, where "/healthz"
// answers it with 405.
bool is_preflight(const Request& request) {
  return request.method() == http::verb::options &&
         request.find(http::field::access_control_request_method) != request.end();
}

}  // namespace

Router::Router(std::shared_ptr<Shared> shared, const std::optional<std::filesystem::path>& static_dir)
    : shared_(std::move(shared)) {
  if (static_dir) static_dir_.emplace(*static_dir);
}

bool Router::is_ws_upgrade(const Request& request) {
  return path_of(request) == "/ws" && request.method() == http::verb::get &&
         boost::beast::websocket::is_upgrade(request);
}

void Router::add_cors(std::vector<std::pair<http::field, std::string>>& headers) {
  headers.emplace_back(http::field::access_control_allow_origin, "*");
  headers.emplace_back(http::field::access_control_expose_headers, "*");
}

Reply Router::respond(const Request& request) const {
  if (is_preflight(request)) {
    Reply reply;
    // These replace the add_cors headers: this branch returns early, so allow-origin is not added
    // twice.
    reply.headers = {
        {http::field::access_control_allow_origin, "*"},
        {http::field::access_control_allow_methods, "*"},
        {http::field::access_control_allow_headers, "*"},
        {http::field::vary, "origin, access-control-request-method, access-control-request-headers"},
    };
    return reply;
  }

  Reply reply;
  std::string_view path = path_of(request);
  bool get = request.method() == http::verb::get;
  if (path == "/healthz") {
    reply = get ? text_reply(http::status::ok, "text/plain; charset=utf-8", "ok") : method_not_allowed("GET");
  } else if (path == "/metrics") {
    reply = get ? text_reply(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                             shared_->metrics->render())
                : method_not_allowed("GET");
  } else if (path == "/ws") {
    reply = get ? text_reply(http::status::bad_request, "text/plain; charset=utf-8",
                             "not a WebSocket upgrade request")
                : method_not_allowed("GET");
  } else if (!static_dir_) {
    // Tested before the method, so with no folder configured an unknown path is 404 even for a
    // POST.
    reply.status = http::status::not_found;
  } else if (!get && request.method() != http::verb::head) {
    reply = method_not_allowed("GET, HEAD");
  } else {
    auto found = static_dir_->lookup(request.target());
    if (auto* file = std::get_if<StaticFile>(&found)) {
      // Copied, not moved, so that the StaticFile handed over on the next line still has its own
      // content type.
      reply.headers.emplace_back(http::field::content_type, file->content_type);
      reply.file = std::move(*file);
    } else if (auto* redirect = std::get_if<Redirect>(&found)) {
      reply.status = http::status::temporary_redirect;
      reply.headers.emplace_back(http::field::location, std::move(redirect->location));
    } else if (auto* unreadable = std::get_if<Unreadable>(&found)) {
      reply.status = http::status::internal_server_error;
      // The reason goes to the log field and not to the body, so the client sees a bare 500.
      reply.failure = std::move(unreadable->reason);
    } else {
      reply.status = http::status::not_found;
    }
  }
  add_cors(reply.headers);
  return reply;
}

}  // namespace lumora::signaling::detail
