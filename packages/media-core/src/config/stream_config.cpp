#include "lumora/media/stream_config.hpp"

#include <fmt/format.h>

#include "lumora/media/session_type.hpp"

namespace lumora::media {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string Region::debug() const {
  return fmt::format("Region {{ x: {}, y: {}, width: {}, height: {} }}", x, y, width, height);
}

bool CaptureSource::needs_portal() const {
  bool desktop = std::holds_alternative<Screen>(value) || std::holds_alternative<Window>(value);
  return desktop && capture::is_wayland_session();
}

std::string CaptureSource::debug() const {
  return std::visit(Overloaded{
                        [](const Screen& s) {
                          return fmt::format("Screen {{ display: {}, region: {} }}", s.display,
                                             s.region ? s.region->debug() : "none");
                        },
                        [](const Window& w) { return fmt::format("Window {{ handle: {} }}", w.handle); },
                        [](const PipeWire& p) {
                          return fmt::format("PipeWire {{ node_id: {}, fd: {} }}", p.node_id, p.fd);
                        },
                        [](const Test&) { return std::string("Test"); },
                    },
                    value);
}

std::string_view to_string(PlayoutMode mode) { return mode == PlayoutMode::cinema ? "cinema" : "work"; }

}  // namespace lumora::media
