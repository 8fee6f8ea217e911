// Word error rate and real-time factor of the offline transcriber, on flite's speech and on the
// LibriVox clips of Debian's pocketsphinx-testdata. Prints one line per set.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/spoken.h"
#include "server/engines.h"

namespace {

namespace fs = std::filesystem;

struct Clip {
  std::string reference;
  backend::Pcm pcm;
};

const char* const SENTENCES[] = {
    "the weather is nice today and we will go for a walk in the park",
    "please send me the report before the meeting on friday",
    "she opened the window because the room was too warm",
    "my brother works at a small bakery near the station",
    "can you call me back when you have a minute",
    "the train to london leaves in ten minutes",
    "we need to buy milk bread and some fresh vegetables",
    "i think the new plan is much better than the old one",
    "the children played in the garden all afternoon",
    "he forgot his keys at home again this morning",
    "let us meet at the coffee shop after work",
    "the doctor said that i should drink more water",
    "our team finished the project two days early",
    "the music was so loud that nobody could hear anything",
    "please turn off the lights when you leave the room",
    "she reads a book every night before she goes to sleep",
    "the price of the tickets went up last year",
    "we watched a movie and then went out for dinner",
    "the dog barked at the man who delivered the mail",
    "thank you very much for your help with the move",
};

std::vector<Clip> flite_clips(const std::string& voice) {
  std::vector<Clip> out;
  for (const char* s : SENTENCES) {
    auto wav = fakes::flite_wav(s, voice);
    if (!wav) return {};
    out.push_back({s, backend::decode_wav(*wav)});
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "<s> words </s> (file id)" lines, the clips beside them.
std::vector<Clip> librivox_clips(const fs::path& dir) {
  std::vector<Clip> out;
  std::ifstream in(dir / "transcription");
  for (std::string line; std::getline(in, line);) {
    auto open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close < open) continue;
    std::string id = line.substr(open + 1, close - open - 1);
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"})
      if (auto at = text.find(tag); at != std::string::npos) text.erase(at, std::string(tag).size());
    out.push_back({text, backend::decode_wav(slurp(dir / (id + ".wav")))});
  }
  return out;
}

bool verbose = false;

// The decoding runs on the calling thread, so its processor time is what the call cost, whatever
// else the machine is doing meanwhile.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void measure(const std::string& name, backend::Transcriber& t, const std::vector<Clip>& clips) {
  std::size_t errors = 0, words = 0;
  double audio = 0, spent = 0, cpu = 0;
  for (const auto& c : clips) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    std::string heard = t.transcribe(c.pcm, "en");
    cpu += thread_cpu_seconds() - cpu_start;
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    audio += static_cast<double>(c.pcm.size()) / 16000.0;
    auto ref = fakes::words_of(c.reference);
    errors += fakes::word_errors(ref, fakes::words_of(heard));
    words += ref.size();
    if (verbose) std::printf("  ref: %s\n  hyp: %s\n", c.reference.c_str(), heard.c_str());
  }
  std::printf("%-12s %2zu clips %6.1f s audio  WER %5.1f %% (%zu/%zu words)  RTF %.2f (CPU %.2f)\n",
              name.c_str(), clips.size(), audio,
              100.0 * static_cast<double>(errors) / static_cast<double>(words ? words : 1), errors, words,
              audio > 0 ? spent / audio : 0.0, audio > 0 ? cpu / audio : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path testdata = "/usr/share/pocketsphinx/test/data/librivox";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v")
      verbose = true;
    else
      testdata = a;
  }
  auto t = backend::make_offline_transcriber(1);
  bool any = false;
  // flite's 16 kHz voices, and its 8 kHz one, which the reader resamples (half the spectrum missing).
  for (const char* voice : {"kal16", "slt", "kal"}) {
    auto clips = flite_clips(voice);
    if (clips.empty()) break;
    // Untimed: waits for the decoder to start.
    if (!any) t->transcribe(clips.front().pcm, "en");
    any = true;
    measure(std::string("flite ") + voice, *t, clips);
  }
  if (!any) std::printf("flite        not installed\n");
  if (!fs::exists(testdata / "transcription"))
    std::printf("librivox     no clips in %s (Debian package pocketsphinx-testdata)\n", testdata.c_str());
  else
    measure("librivox", *t, librivox_clips(testdata));
  return 0;
}
