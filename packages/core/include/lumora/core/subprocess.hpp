#pragma once
// Runs an external program (found through PATH) to completion with its output captured: used for
// the desktop tools the media engine asks (`xprop`, `pw-dump`). Standard input is closed.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lumora/core/error.hpp"

namespace lumora {

struct ProgramOutput {
  int exit_code = 0;  // the exit status; 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::map<std::string, std::string> env;  // set (or replaced) for the child only
  // The child is killed when it runs longer; the error then says so.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Fails only when the program cannot be started (the OS's error text) or runs past the timeout;
// a failure status is returned in `exit_code`.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  const ProgramOptions& options = {});

}  // namespace lumora
