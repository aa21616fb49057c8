/*
 * Gives the stream configuration types their debug text and decides whether a capture source has
 * to go through the desktop portal. CaptureSource holds one of several source types in a variant,
 * and its methods branch on the one held.
 */
#include "lumora/media/stream_config.hpp"

#include "lumora/core/debug_text.hpp"
#include "lumora/media/session_type.hpp"

namespace lumora::media {
namespace {

// Merges several lambdas into one visitor, so std::visit picks the overload by type and an
// unhandled alternative fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string Region::debug() const {
  return debug::Record("Region")
      .field("x", x)
      .field("y", y)
      .field("width", width)
      .field("height", height)
      .str();
}

bool CaptureSource::needs_portal() const {
  // PipeWire and Test sources need no portal, whatever the session is.
  bool desktop = std::holds_alternative<Screen>(value) || std::holds_alternative<Window>(value);
  return desktop && capture::is_wayland_session();
}

std::string CaptureSource::debug() const {
  return std::visit(
      Overloaded{
          [](const Screen& s) {
            return debug::Record("Screen")
                .field("display", s.display)
                .field("region", s.region ? s.region->debug() : std::string(debug::kNone))
                .str();
          },
          [](const Window& w) { return debug::Record("Window").field("handle", w.handle).str(); },
          [](const PipeWire& p) {
            return debug::Record("PipeWire").field("node_id", p.node_id).field("fd", p.fd).str();
          },
          [](const Test&) { return debug::Record("Test").str(); },
      },
      value);
}

std::string_view to_string(PlayoutMode mode) { return mode == PlayoutMode::cinema ? "cinema" : "work"; }

}  // namespace lumora::media
