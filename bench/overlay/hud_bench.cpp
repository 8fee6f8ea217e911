// What one overlay tick costs on the main thread, twenty times a second: while shown (the figure
// list and its painting into an offscreen image, as a repaint does) and while hidden (a test of
// the state and the visibility flag). Run: build/default/bench/overlay/hud_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <memory>

#include "fakes/fake_overlay_window.h"
#include "overlay/hud.h"
#include "platform/qt/overlay_window_qt.h"

namespace {

struct QtHud {
  QtHud() {
    hud = std::make_unique<hud::HUD>([this] {
      auto w = platform::make_overlay_window();
      win = dynamic_cast<platform::OverlayWindowQt*>(w.get());
      return w;
    });
  }
  std::unique_ptr<hud::HUD> hud;
  platform::OverlayWindowQt* win = nullptr;
  QImage image;
};

void shown(benchmark::State& state, const char* word, const char* msg) {
  QtHud h;
  if (!h.win) {
    state.SkipWithError("no overlay window");
    return;
  }
  for (auto _ : state) {
    h.hud->tick(word, msg);
    h.win->render(h.image);
    benchmark::DoNotOptimize(h.image.constBits());
  }
}

void BM_TickShownBars(benchmark::State& state) {
  shown(state, "recording", "");
}
void BM_TickShownDots(benchmark::State& state) {
  shown(state, "transcribing", "");
}
void BM_TickShownText(benchmark::State& state) {
  shown(state, "transcribing", "Hang on \u2014 we\u2019re a bit busy \u2026");
}

// The logic alone: tick and figure list, without painting.
void BM_TickFiguresOnly(benchmark::State& state) {
  fakes::FakeOverlayWindow* win = nullptr;
  hud::HUD h([&win] {
    auto w = std::make_unique<fakes::FakeOverlayWindow>();
    win = w.get();
    return w;
  });
  for (auto _ : state) {
    h.tick("recording");
    benchmark::DoNotOptimize(win->paint());
  }
}

void BM_TickHidden(benchmark::State& state) {
  QtHud h;
  h.hud->tick("recording");
  h.hud->tick("idle");
  for (auto _ : state) {
    h.hud->tick("idle");
    benchmark::ClobberMemory();
  }
}

constexpr int kReps = 7;
BENCHMARK(BM_TickShownBars)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickShownDots)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickShownText)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickFiguresOnly)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickHidden)->Repetitions(kReps)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
