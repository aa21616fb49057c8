/*
 * Starts the helper services for real and checks them through ordinary client programs: xdpyinfo
 * against the X server, gdbus and pactl against the bus and the sound servers. The clients learn
 * the private address through an argument or an environment variable, and each service lives in a
 * local variable for the length of its test. The last test covers the process helpers.
 */
#include <gtest/gtest.h>

#include "lumora/testing/process.hpp"

namespace lumora::testing {
namespace {

TEST(TestServices, XvfbAcceptsClients) {
  Xvfb x(320, 240);
  ProcessOptions o;
  o.env["DISPLAY"] = x.display();
  auto r = run({"xdpyinfo"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("320x240"), std::string::npos);
}

TEST(TestServices, PrivateBusAndPulseServer) {
  DbusSession bus;
  EXPECT_FALSE(bus.address().empty());
  // The machine's session services (its desktop portal among them) are not activatable here.
  auto activatable =
      run({"gdbus", "call", "--address", bus.address(), "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListActivatableNames"});
  EXPECT_EQ(activatable.out, "(['org.freedesktop.DBus'],)\n");
  PulseServer pulse;
  ProcessOptions o;
  o.env["PULSE_SERVER"] = pulse.server_address();
  auto r = run({"pactl", "list", "short", "sinks"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("nul"), std::string::npos);
}

TEST(TestServices, PipeWireWithPulseServer) {
  PipeWireServer pw;
  EXPECT_TRUE(std::filesystem::exists(pw.runtime_dir() / "pipewire-0"));
  ProcessOptions o;
  o.env = pw.env();
  auto r = run({"pactl", "info"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("on PipeWire"), std::string::npos) << r.out;
}

TEST(TestServices, ProcessCaptureAndTimeout) {
  auto r = run({"sh", "-c", "echo hello; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello\n");
  // The child sleeps far longer than the 50 ms wait, so wait_for has to give up and leave
  // terminate a live process to end.
  Process p({"sleep", "30"});
  EXPECT_FALSE(p.wait_for(std::chrono::milliseconds(50)));
  p.terminate();
  EXPECT_FALSE(p.running());
}

}  // namespace
}  // namespace lumora::testing
