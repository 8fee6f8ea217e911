// The WAV packing against a bare copy of the same bytes, and the managed upload's size with AAC
// against the WAV payload, both on 60 seconds of audio. Prints the two ratios at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "fakes/speech_like.h"
#include "providers/providers.h"

namespace {

const std::string& pcm60() {
  static const std::string pcm = fakes::speech_like_pcm(60.0);
  return pcm;
}

void BM_WavFromPcm60s(benchmark::State& state) {
  const std::string& pcm = pcm60();
  for (auto _ : state) {
    std::string wav = providers::_wav_from_pcm(pcm);
    benchmark::DoNotOptimize(wav.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_WavFromPcm60s);

void BM_BareCopy60s(benchmark::State& state) {
  const std::string& pcm = pcm60();
  for (auto _ : state) {
    std::string copy = pcm;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_BareCopy60s);

double g_size_ratio = -1;
std::string g_type;

void BM_CompressAudio60s(benchmark::State& state) {
  std::string wav = providers::_wav_from_pcm(pcm60());
  std::pair<std::string, std::string> up;
  for (auto _ : state) up = providers::_compress_audio(wav);
  g_size_ratio = static_cast<double>(up.first.size()) / static_cast<double>(wav.size());
  g_type = up.second;
  state.counters["upload_bytes"] = static_cast<double>(up.first.size());
  state.counters["wav_bytes"] = static_cast<double>(wav.size());
}
BENCHMARK(BM_CompressAudio60s)->Iterations(3)->Unit(benchmark::kMillisecond);

// The conversion by a child process over temporary files (ffmpeg here, afconvert on macOS).
void BM_CompressAudioWithTool60s(benchmark::State& state) {
  std::string wav = providers::_wav_from_pcm(pcm60());
  std::pair<std::string, std::string> up;
  for (auto _ : state) up = providers::_compress_audio_with_tool(wav);
  state.counters["upload_bytes"] = static_cast<double>(up.first.size());
}
BENCHMARK(BM_CompressAudioWithTool60s)->Iterations(3)->Unit(benchmark::kMillisecond);

// What is left at the release when the recording was encoded while it arrived: the last 0.35 s.
void BM_CompressTailAfterStreaming60s(benchmark::State& state) {
  const std::string pcm = pcm60();
  std::string wav = providers::_wav_from_pcm(pcm);
  const std::size_t before_tail = pcm.size() - 11200;
  for (auto _ : state) {
    state.PauseTiming();
    auto enc = providers::AacStream::create();
    if (!enc) {
      state.SkipWithError("no encoder in this build");
      return;
    }
    for (std::size_t at = 0; at < before_tail; at += 3200)
      enc->feed(std::string_view(pcm).substr(at, std::min<std::size_t>(3200, before_tail - at)));
    state.ResumeTiming();
    benchmark::DoNotOptimize(providers::_compress_audio(wav, providers::COMPRESS_LIMIT, enc.get()));
  }
}
BENCHMARK(BM_CompressTailAfterStreaming60s)->Iterations(5)->Unit(benchmark::kMillisecond);

// Remembers each run's time per iteration so that main can print ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto wav = rec.ns.find("BM_WavFromPcm60s"), copy = rec.ns.find("BM_BareCopy60s");
  if (wav != rec.ns.end() && copy != rec.ns.end() && copy->second > 0)
    std::printf("WAV packing / bare copy time ratio: %.2f (should stay within 2)\n",
                wav->second / copy->second);
  // Names carry their fixed iteration count ("/iterations:3").
  auto named = [&](const std::string& prefix) {
    auto it = rec.ns.lower_bound(prefix + "/");
    return it != rec.ns.end() && it->first.rfind(prefix + "/", 0) == 0 ? it : rec.ns.end();
  };
  auto in_process = named("BM_CompressAudio60s"), tool = named("BM_CompressAudioWithTool60s"),
       tail = named("BM_CompressTailAfterStreaming60s");
  if (in_process != rec.ns.end() && tool != rec.ns.end() && tail != rec.ns.end())
    std::printf(
        "compression of 60 s: child process %.1f ms, in process %.1f ms, at the release after "
        "encoding while recording %.2f ms\n",
        tool->second, in_process->second, tail->second);  // reported in ms
  if (g_size_ratio >= 0)
    std::printf("upload size / WAV size: %.3f (%s; about 0.1 expected with AAC)\n", g_size_ratio,
                g_type.c_str());
  benchmark::Shutdown();
  return 0;
}
