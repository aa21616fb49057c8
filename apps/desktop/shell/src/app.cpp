#include "lumora/desktop/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/desktop/commands.hpp"
#include "lumora/desktop/config.hpp"
#include "lumora/desktop/shell.hpp"
#include "lumora/desktop/shell_log.hpp"

namespace lumora::desktop {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Closing the window ends the process at once: no session is stopped, no worker is joined.
  std::_Exit(status);
}

struct ContextJob {
  const PageServer* page;
  Result<AppContext> result = fail("not built");
};

void* build_context_thread(void* data) {
  pthread_setname_np(pthread_self(), "lumora-context");
  auto* job = static_cast<ContextJob*>(data);
  job->result = build_context(*job->page);
  return nullptr;
}

}  // namespace

bool graphical_session_present(const std::function<std::optional<std::string>(const char*)>& lookup) {
  if (lookup("DISPLAY")) return true;
  return lookup("WAYLAND_DISPLAY").has_value();
}

Result<AppContext> build_context(const PageServer& page) {
  auto version = parse_semver(kVersion);
  if (!version) return fail("version {} is not a semantic version", kVersion);
  if (!page.assets.get("/index.html")) return fail("the embedded page has no readable index.html");
  return AppContext{&page, *version};
}

void run() {
  // 1. Logging.
  log::init_from_env();

  // 2. A graphical session.
  if (!graphical_session_present([](const char* name) { return env_var(name); })) {
    std::fputs("Нет графической сессии (DISPLAY и WAYLAND_DISPLAY пусты).\n", stderr);
    std::fputs(
        "Десктопному приложению нужен рабочий стол; для работы без него используйте lumora-cli — см. "
        "docs/BUILD.md.\n",
        stderr);
    exit_now(kExitNoGraphicalSession);
  }

  // 3, 4. The shell and its log plug-in for the toolkit's own records.
  install_shell_log(log_dir());

  // 5, 6. The commands (with the state they manage).
  static CommandRouter router;
  install_commands(router);

  // 7. The context, on a thread of its own with an 8 MiB stack.
  ContextJob job{&page_server()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the context thread with an 8 MiB stack: %s\n", std::strerror(rc));
    exit_now(kExitStartupFailure);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the application context failed while it was being created: %s\n",
                 job.result.error().to_string().c_str());
    exit_now(kExitStartupFailure);
  }

  // 8. The window and its event loop, on the main thread.
  ShellOptions options;
  options.page = job.result->page;
  options.router = &router;
  if (auto r = run_shell(options); !r) {
    std::fprintf(stderr, "error while running the application: %s\n", r.error().to_string().c_str());
    exit_now(kExitStartupFailure);
  }
  exit_now(0);
}

}  // namespace lumora::desktop
