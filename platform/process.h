// Child processes: waited for with captured output, or started detached.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output
  bool timed_out = false;
};

struct RunOptions {
  std::chrono::milliseconds timeout{10000};      // the child is killed after it
  std::optional<std::string> input;              // written to standard input, which is then closed
  std::map<std::string, std::string> env_extra;  // added to (or replacing in) this process's environment
  bool capture_stderr = false;                   // merge standard error into `out`; else discarded
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it, at most `timeout`. Throws
// platform::Error kind "FileNotFoundError" when the program does not exist, "OSError" when it
// cannot be started. A child that outlives the time-out is killed and `timed_out` set.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Starts `argv` detached with its output discarded, without waiting. False when it could not start.
// With `new_session` the child leads a new session (setsid): no controlling terminal, its own
// process group, so that it outlives this program whatever ends it.
bool spawn_detached(const std::vector<std::string>& argv, bool new_session = false);

// The full path of a program on PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);

// write(2) to a pipe whose reader may have gone (a helper that failed or ended early): that gives
// EPIPE instead of the SIGPIPE that would end the whole process.
long write_no_sigpipe(int fd, const void* data, std::size_t size);

}  // namespace platform
