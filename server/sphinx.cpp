// The offline transcriber: a small pool of warm pocketsphinx decoders with the US English model.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/engines.h"

extern "C" {
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
}

#ifndef TALVONA_SPHINX_MODEL
#define TALVONA_SPHINX_MODEL "/usr/share/pocketsphinx/model/en-us"
#endif

namespace backend {

namespace {

// pocketsphinx talks a lot at INFO level through one process-wide logger. Its `-logfn` option would
// reopen that logger per decoder and close the previous file while another decoder may be writing
// to it; one callback, set before the first decoder starts, keeps it quiet and passes its errors
// on to our log's debug level.
void sphinx_log(void*, err_lvl_t level, const char* fmt, ...) {
  if (level < ERR_ERROR) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Digital silence alone is an "error" to it; a decoder that cannot start says so on its own.
  spdlog::debug("pocketsphinx: {}", text);
}

void quiet_sphinx() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(&sphinx_log, nullptr);
    // Its configuration dump goes straight to the log file, around the callback.
    err_set_logfp(nullptr);
  });
}

struct DecoderFree {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderFree>;

struct ConfigFree {
  void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};

Decoder start_decoder(const std::string& model_dir) {
  namespace fs = std::filesystem;
  const fs::path dir(model_dir);
  const fs::path hmm = dir / "en-us", lm = dir / "en-us.lm.bin", dict = dir / "cmudict-en-us.dict";
  // Some of pocketsphinx's loaders end the process on a missing file instead of failing.
  for (const auto& p :
       {hmm / "mdef", hmm / "means", hmm / "variances", hmm / "transition_matrices", lm, dict}) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) throw std::runtime_error("speech model file missing: " + p.string());
  }
  std::unique_ptr<cmd_ln_t, ConfigFree> config(cmd_ln_init(
      nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(), nullptr));
  if (!config) throw std::runtime_error("pocketsphinx refused its configuration");
  // The decoder keeps its own reference to the configuration.
  Decoder ps(ps_init(config.get()));
  if (!ps) throw std::runtime_error("pocketsphinx did not start with the model in " + model_dir);
  return ps;
}

std::string decode(ps_decoder_t* ps, std::span<const std::int16_t> pcm) {
  if (ps_start_utt(ps) < 0) throw std::runtime_error("pocketsphinx could not start an utterance");
  // The whole recording in one go lets the decoder normalise over all of it.
  int searched = ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
  int ended = ps_end_utt(ps);
  if (searched < 0 || ended < 0) throw std::runtime_error("pocketsphinx failed on the audio");
  const char* hyp = ps_get_hyp(ps, nullptr);
  return hyp ? std::string(hyp) : std::string();
}

class SphinxTranscriber;

// One utterance on a decoder of the pool, decoded as it arrives for the hypotheses along the way.
// Live decoding can only normalise the audio over what came so far, which costs it words at the start
// of a recording; the final text is therefore the whole utterance decoded once more in one go, as
// the batch call does, so that both give the same text for the same audio.
class SphinxStream : public SpeechStream {
 public:
  SphinxStream(SphinxTranscriber& owner, Decoder d);
  ~SphinxStream() override;
  std::string feed(std::span<const std::int16_t> pcm) override;
  std::string finish() override;

 private:
  SphinxTranscriber& owner_;
  Decoder d_;
  bool open_ = true;  // the utterance has started and not ended
  Pcm audio_;         // everything fed, for the final pass
};

class SphinxTranscriber : public Transcriber {
 public:
  SphinxTranscriber(unsigned decoders, std::string model_dir) : wanted_(std::max(1u, decoders)) {
    quiet_sphinx();
    if (model_dir.empty()) model_dir = TALVONA_SPHINX_MODEL;
    // One after the other on a single thread: each start is heavy, and the first is ready soonest.
    starter_ = std::thread([this, dir = std::move(model_dir)] {
      for (unsigned i = 0; i < wanted_; ++i) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
        }
        Decoder d;
        std::string error;
        try {
          d = start_decoder(dir);
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::lock_guard lock(mu_);
        if (d) {
          free_.push_back(std::move(d));
          ++started_;
        } else {
          spdlog::warn("offline transcription: {}", error);
          failure_ = error;
          ++failed_;
        }
        cv_.notify_all();
      }
    });
  }

  ~SphinxTranscriber() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    starter_.join();
  }

  std::string transcribe(std::span<const std::int16_t> pcm, const std::string& lang) override {
    note_language(lang);
    if (pcm.empty()) return {};
    Decoder d = take();
    // The decoder goes back to the pool whatever happens to this call.
    struct Return {
      SphinxTranscriber* self;
      Decoder& d;
      ~Return() { self->give_back(std::move(d)); }
    } back{this, d};
    return decode(d.get(), pcm);
  }

  bool can_stream() const override { return true; }

  std::unique_ptr<SpeechStream> open_stream(const std::string& lang) override {
    note_language(lang);
    return std::make_unique<SphinxStream>(*this, take());
  }

  void give_back(Decoder d) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(d));
    cv_.notify_one();
  }

 private:
  void note_language(const std::string& lang) {
    if (!lang.empty() && lang != "en" && !warned_lang_.exchange(true))
      spdlog::info("offline transcription knows English only; language \"{}\" is transcribed as English",
                   lang);
  }

  Decoder take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || failed_ == wanted_; });
    if (free_.empty()) throw std::runtime_error("offline transcription unavailable: " + failure_);
    Decoder d = std::move(free_.back());
    free_.pop_back();
    return d;
  }
  const unsigned wanted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Decoder> free_;  // warm decoders not in use
  unsigned started_ = 0, failed_ = 0;
  std::string failure_;
  bool stopping_ = false;
  std::atomic<bool> warned_lang_{false};
  std::thread starter_;  // last: it uses everything above
};

SphinxStream::SphinxStream(SphinxTranscriber& owner, Decoder d) : owner_(owner), d_(std::move(d)) {
  if (ps_start_utt(d_.get()) < 0) {
    owner_.give_back(std::move(d_));
    throw std::runtime_error("pocketsphinx could not start an utterance");
  }
}

SphinxStream::~SphinxStream() {
  if (!d_) return;
  // A decoder goes back to the pool between utterances only.
  if (open_) ps_end_utt(d_.get());
  owner_.give_back(std::move(d_));
}

std::string SphinxStream::feed(std::span<const std::int16_t> pcm) {
  if (!open_) throw std::logic_error("audio after the end of the utterance");
  if (!pcm.empty() && ps_process_raw(d_.get(), pcm.data(), pcm.size(), FALSE, FALSE) < 0)
    throw std::runtime_error("pocketsphinx failed on the audio");
  audio_.insert(audio_.end(), pcm.begin(), pcm.end());
  const char* hyp = ps_get_hyp(d_.get(), nullptr);
  return hyp ? std::string(hyp) : std::string();
}

std::string SphinxStream::finish() {
  if (!open_) throw std::logic_error("the utterance has ended already");
  open_ = false;
  if (ps_end_utt(d_.get()) < 0) throw std::runtime_error("pocketsphinx could not end the utterance");
  if (audio_.empty()) return {};
  return decode(d_.get(), audio_);
}

}  // namespace

std::unique_ptr<Transcriber> make_offline_transcriber(unsigned decoders, std::string model_dir) {
  return std::make_unique<SphinxTranscriber>(decoders, std::move(model_dir));
}

}  // namespace backend
