#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "platform/error.h"

namespace bp = boost::process;

namespace platform {

std::string kind_of(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->kind();
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  auto p = bp::search_path(name);
  if (p.empty()) return std::nullopt;
  return p.string();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw Error("ValueError", "empty command");
  auto exe = find_program(argv[0]);
  if (!exe) throw Error("FileNotFoundError", "No such file or directory: '" + argv[0] + "'");
  std::vector<std::string> args(argv.begin() + 1, argv.end());

  bp::environment env = boost::this_process::environment();
  for (const auto& [k, v] : opts.env_extra) env[k] = v;

  boost::asio::io_context ioc;
  std::future<std::string> out;
  std::string input = opts.input.value_or("");
  RunResult r;
  try {
    bp::child c;
    if (opts.capture_stderr) {
      c = bp::child(*exe, bp::args(args), env,
                    bp::std_in<boost::asio::buffer(input), (bp::std_out & bp::std_err)> out, ioc);
    } else {
      c = bp::child(*exe, bp::args(args), env, bp::std_in<boost::asio::buffer(input), bp::std_out> out,
                    bp::std_err > bp::null, ioc);
    }
    ioc.run_for(opts.timeout);
    if (!ioc.stopped()) {
      r.timed_out = true;
      std::error_code ec;
      c.terminate(ec);
      ioc.stop();
      c.wait(ec);
      return r;
    }
    std::error_code ec;
    c.wait(ec);
    r.exit_code = c.exit_code();
    r.out = out.valid() ? out.get() : std::string();
  } catch (const bp::process_error& e) {
    throw Error("OSError", e.what());
  } catch (const std::future_error&) {
    // no output
  }
  return r;
}

bool spawn_detached(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty()) return false;
  auto exe = find_program(argv[0]);
  if (!exe) return false;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  try {
    auto setup = [new_session](auto&) {
      if (new_session) ::setsid();
    };
    bp::child c(*exe, bp::args(args), bp::std_in<bp::null, bp::std_out> bp::null, bp::std_err > bp::null,
                bp::extend::on_exec_setup = setup);
    // A thread of its own reaps the child, so that no zombie stays behind and nobody waits.
    std::thread([c = std::move(c)]() mutable {
      std::error_code ec;
      c.wait(ec);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

long write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    // The signal is pending for this thread now: take it before it is unblocked.
    timespec none{0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace platform
