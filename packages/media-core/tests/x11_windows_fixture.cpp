// Test-only X client: maps one top-level window per group of options and prints their ids, one
// per line, then stays until killed.
//   --net-name T   _NET_WM_NAME (UTF8_STRING)     --wm-name T   WM_NAME (STRING)
//   --class I,C    WM_CLASS                        --pid N       _NET_WM_PID (N = "self" for getpid())
//   --next         starts the next window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A null field means the property is not set at all, while "" sets it with no content; the window
// test needs that difference. The pointers refer to argv, which lasts as long as the process.
struct Spec {
  const char* net_name = nullptr;
  const char* wm_name = nullptr;
  const char* wm_class = nullptr;
  const char* pid = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // One entry exists from the start, so back() is valid for options given before any --next.
  std::vector<Spec> specs(1);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so a value is never read as an option; a missing last value becomes
    // "".
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--next")
      specs.emplace_back();
    else if (a == "--net-name")
      specs.back().net_name = value();
    else if (a == "--wm-name")
      specs.back().wm_name = value();
    else if (a == "--class")
      specs.back().wm_class = value();
    else if (a == "--pid")
      specs.back().pid = value();
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  for (const auto& s : specs) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 48, 0, 0, 0xffffff);
    if (s.net_name)
      XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.net_name),
                      static_cast<int>(std::strlen(s.net_name)));
    if (s.wm_name)
      XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.wm_name),
                      static_cast<int>(std::strlen(s.wm_name)));
    if (s.wm_class) {
      // WM_CLASS holds two strings, each ended by a NUL: "editor,Editor" becomes "editor", NUL,
      // "Editor", NUL, 14 bytes in all. Without a comma the second string is empty.
      std::string c = s.wm_class;
      auto comma = c.find(',');
      std::string packed =
          c.substr(0, comma) + '\0' + (comma == std::string::npos ? "" : c.substr(comma + 1)) + '\0';
      XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
    }
    if (s.pid) {
      // Xlib expects data of format 32 as an array of long, even where long has 64 bits.
      long pid = std::strcmp(s.pid, "self") == 0 ? static_cast<long>(getpid()) : std::stol(s.pid);
      XChangeProperty(d, w, net_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                      1);
    }
    XMapWindow(d, w);
    std::printf("0x%lx\n", w);
  }
  // Waits until the server has handled the requests above, then pushes out the ids, which stay
  // buffered when stdout is a pipe.
  XSync(d, False);
  std::fflush(stdout);
  // The loop keeps the connection open, because the server destroys a client's windows when it
  // closes.
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
