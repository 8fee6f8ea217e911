// The steps between the end of a transcription and Ctrl+V, with the real parts of this desktop: the
// clipboard read (the user's text kept for later) and write (through the helper), and the microphone
// stream's stop after the key goes up. Runs on $DISPLAY, or on a private Xvfb when none is set.
//
//   paste_path_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/audio_input.h"
#include "platform/pasteboard.h"

namespace {

pid_t g_xvfb = -1;

// A private X server when the environment has none; its display number comes back on a pipe.
bool ensure_display() {
  if (const char* d = getenv("DISPLAY"); d && *d) return true;
  int fds[2];
  if (pipe(fds) != 0) return false;
  g_xvfb = fork();
  if (g_xvfb == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[16] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) return false;
  std::string display = ":" + std::string(buf, static_cast<std::size_t>(n));
  while (!display.empty() && (display.back() == '\n')) display.pop_back();
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

// Setting the clipboard: the helper's start, its taking of the selection, and our wait for both.
void BM_ClipboardSet(benchmark::State& state) {
  auto pb = platform::make_pasteboard();
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t i = 0;
  for (auto _ : state) {
    text[0] = static_cast<char>('a' + i++ % 26);  // a new owner each round
    pb->set(text);
  }
}
BENCHMARK(BM_ClipboardSet)->Arg(64)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for the text of a paste, which this process serves itself.
void BM_ClipboardSetForPaste(benchmark::State& state) {
  auto pb = platform::make_pasteboard();
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t i = 0;
  for (auto _ : state) {
    text[0] = static_cast<char>('a' + i++ % 26);
    pb->set_for_paste(text);
  }
}
BENCHMARK(BM_ClipboardSetForPaste)->Arg(64)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading what the clipboard holds (the text to put back after the paste).
void BM_ClipboardGet(benchmark::State& state) {
  auto pb = platform::make_pasteboard();
  pb->set(std::string(static_cast<std::size_t>(state.range(0)), 'y'));
  for (auto _ : state) {
    auto got = pb->get();
    if (!got || got->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the clipboard read came back wrong");
      break;
    }
  }
}
BENCHMARK(BM_ClipboardGet)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stopping the microphone after a recording: the time from the stop call to its return.
void BM_MicrophoneStop(benchmark::State& state) {
  auto mic = platform::make_audio_input();
  for (auto _ : state) {
    state.PauseTiming();
    try {
      mic->open(16000, [](const std::int16_t*, std::size_t) {});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.ResumeTiming();
    mic->close();
  }
}
BENCHMARK(BM_MicrophoneStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!ensure_display()) {
    fprintf(stderr, "no X display and no Xvfb\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
  return 0;
}
