// One dictation, from the first audio block to the text at the cursor.
#include "core/session.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "core/clean_guard.h"
#include "core/insert.h"
#include "core/log.h"
#include "core/realtime.h"
#include "core/recordings.h"
#include "core/settings.h"
#include "core/worker.h"
#include "core/worker_loop.h"
#include "platform/decimal.h"
#include "platform/error.h"
#include "providers/providers.h"
#include "service/device_id.h"
#include "service/http.h"
#include "service/text.h"
#include "service/urls.h"

namespace asio = boost::asio;

namespace dictate_rt {

SessionWaits& session_waits() {
  static SessionWaits w;
  return w;
}

namespace {

std::string printf_str(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_str(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

// Seconds to one decimal, always with a decimal point (printf's "%.1f" follows the user's locale).
std::string secs1(double secs) {
  return platform::fixed(secs, 1);
}

std::string blanks(std::size_t n) {
  return std::string(n, ' ');
}

// "Kind: message" of a failure, the message cut to `n` characters.
std::string failure_text(const std::exception& e, std::size_t n) {
  return platform::kind_of(e) + ": " + _first_chars(e.what(), n);
}

// Runs a blocking call on the pool; awaiting it resumes the dictation on the loop with the call's
// value, or rethrows its exception there.
template <class F>
auto on_pool(F f) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [](auto handler, F fn) {
        asio::post(POOL(), [handler = std::move(handler), fn = std::move(fn)]() mutable {
          std::exception_ptr ep;
          R result{};
          try {
            result = fn();
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
            std::move(handler)(ep, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// What the dictation carries from step to step.
struct Dictation {
  std::shared_ptr<RtState> st;
  std::shared_ptr<RtLink> ws;
  bool ws_dead = false;
  // The upload, encoded while the user speaks: at the end only the last piece is left.
  std::shared_ptr<providers::AacStream> enc;
  // The connection to the service back end, opened while the user speaks and kept open.
  std::chrono::steady_clock::time_point warmed_at{};
  std::shared_ptr<std::atomic<bool>> warming = std::make_shared<std::atomic<bool>>(false);
};

// Opens the connection to the service back end on a pool thread, so that the transcription after
// the release starts on an open connection, and refreshes it while the recording goes on (servers
// close idle connections after a few seconds). Never waits.
void keep_warm(Dictation& d) {
  const auto now = std::chrono::steady_clock::now();
  if (d.warmed_at != std::chrono::steady_clock::time_point{} && now - d.warmed_at < WARM_EVERY) return;
  if (d.warming->exchange(true)) return;  // the last one is still on its way
  d.warmed_at = now;
  asio::post(POOL(), [warming = d.warming] {
    device::http_warm(device::service_origin());
    *warming = false;
  });
}

std::mutex g_encoder_mu;
std::function<std::unique_ptr<providers::AacStream>()> g_make_encoder;

std::shared_ptr<providers::AacStream> new_encoder() {
  std::function<std::unique_ptr<providers::AacStream>()> make;
  {
    std::lock_guard g(g_encoder_mu);
    make = g_make_encoder;
  }
  try {
    return make ? make() : providers::AacStream::create();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Encodes what the recording gained since the last call; a failed encoder is left alone and the
// upload then goes as WAV.
void encode_arrived(Dictation& d) {
  if (!d.enc || !d.enc->ok()) return;
  try {
    d.enc->feed(rec_since(d.enc->fed()));
  } catch (const std::exception&) {
  }
}

// Fetches the token, connects, starts the receiving task and waits for the service's start message.
asio::awaitable<void> open_link(Dictation& d) {
  const SessionWaits waits = session_waits();
  std::string token = co_await on_pool([] { return fetch_talvona_token(); });
  if (token.empty()) {
    d.ws_dead = true;
    co_return;
  }
  try {
    std::string url = build_url() + "&token=" + token;
    d.ws = co_await rt_connect(std::move(url), Secs(waits.connect));
  } catch (const std::exception& e) {
    d.ws_dead = true;
    log_warning("rt connect -> Batch: " + failure_text(e, 120));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, receiver(d.ws, d.st), asio::detached);
  if (!co_await d.st->started.wait(Secs(waits.started))) {
    d.ws_dead = true;
    log_warning("no session_started within 8s -> Batch-Modus");
  }
}

// Reads the queue up to the end marker, streaming each chunk one step behind while the link lives.
asio::awaitable<void> audio_loop(Dictation& d) {
  const double send_limit = session_waits().send;
  AudioQueue* q = AUDIO_Q.load();
  std::optional<std::string> prev;
  try {
    for (;;) {
      AudioItem item = co_await q->get();
      if (item.commit) {
        if (prev && !d.ws_dead) {
          try {
            co_await rt_send(d.ws, chunk_message(*prev, true), Secs(send_limit));
          } catch (const std::exception&) {
            d.ws_dead = true;
          }
        }
        break;
      }
      encode_arrived(d);
      keep_warm(d);
      if (prev && !d.ws_dead) {
        try {
          co_await rt_send(d.ws, chunk_message(*prev, false), Secs(send_limit));
        } catch (const std::exception& e) {
          d.ws_dead = true;
          log_warning("ws send tot, lese bis Loslassen weiter: " + platform::kind_of(e));
        }
      }
      prev = std::move(item.pcm);
    }
  } catch (const std::exception& e) {
    d.ws_dead = true;
    log_warning("audio loop: " + failure_text(e, 120));
  }
}

// The text pasted: the success report, or, when the paste did not reach the application, the
// failure report with the text left where the user can still get it.
void deliver(const std::string& text, const std::string& src, double dur) {
  _status("idle");
  std::string failure;
  bool pasted = false;
  try {
    pasted = inject_text(text);
  } catch (const ClipboardSetError& e) {
    failure = failure_text(e, 120);
  }
  const std::size_t len = _char_len(text);
  if (pasted) {
    play("Pop");
    console("✅ " + text + "\n\n");
    std::string content;
    if (LOG_CONTENT.load())
      content =
          " text=" + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log_info(
        printf_str("ok len=%zu src=%s dur=%ss%s", len, src.c_str(), secs1(dur).c_str(), content.c_str()));
    if (AUTO_ENTER.load()) {
      _sleep(ENTER_DELAY_SECS);
      _cg_key(KC_RETURN);
      log_info("auto-enter");
    }
    return;
  }
  if (failure.empty()) {
    log_warning(printf_str("paste not delivered, text left on clipboard (len=%zu src=%s dur=%ss)", len,
                           src.c_str(), secs1(dur).c_str()));
    console(
        "\n⚠️  nicht eingefügt, der Text liegt in der Zwischenablage (von Hand einfügen: Strg+V / "
        "⌘V):\n" +
        text + "\n\n");
  } else {
    log_warning(printf_str("paste failed, clipboard not set: %s (len=%zu src=%s dur=%ss)", failure.c_str(),
                           len, src.c_str(), secs1(dur).c_str()));
    console("\n⚠️  nicht eingefügt:\n" + text + "\n\n");
  }
  play("Basso");
  _status("error");
}

// The cleaned text, unless it no longer holds the dictated words (an answer or a translation): then
// the dictated text as the transcription gave it.
std::string guarded_clean(const std::string& dictated, const std::string& cleaned) {
  const CleanCheck check = check_clean(dictated, cleaned);
  if (check.ok) return cleaned;
  const std::string len = std::isfinite(check.len_ratio) ? platform::fixed(check.len_ratio, 2) : "inf";
  log_warning(printf_str("clean-up rejected (kept=%d%%, len=%s)", check.kept_percent, len.c_str()));
  return dictated;
}

// Step 10: with clean-up on, the text cleaned on the pool, guarded, and the source tag marked.
asio::awaitable<std::string> clean_step(std::string text, std::string& src) {
  if (!CLEAN_ON.load() || text.empty()) co_return text;
  console("\r⏳ Autokorrektur …" + blanks(40) + "\n");
  auto job = [t = text, lang = LANGUAGE_CODE.get()] { return clean_text(t, lang); };
  std::string cleaned = co_await on_pool(std::move(job));
  src += "+clean";
  co_return guarded_clean(text, cleaned);
}

// Steps after the audio loop: choose the transcript, clean it, insert it, report.
asio::awaitable<void> finish(Dictation& d) {
  std::string audio = rec_buf();
  if (audio.empty()) {
    _status("idle");
    console("\r⚠️  nichts aufgenommen" + blanks(30) + "\n");
    co_return;
  }
  _status("transcribing");
  const std::size_t bytes = audio.size();
  const double dur = static_cast<double>(bytes) / (SAMPLE_RATE * 2.0);

  std::string rt_text;
  if (!d.ws_dead && dur < BATCH_OVER_SECS.load()) {
    co_await d.st->committed.wait(Secs(session_waits().committed));
    rt_text = device::strip_space(d.st->text.value_or(""));
  }

  std::string batch_text;
  std::filesystem::path kept;  // the recording on disk until the dictation ends with text
  const bool need_batch = d.ws_dead || dur >= BATCH_OVER_SECS.load() || rt_text.empty();
  if (need_batch && bytes >= static_cast<std::size_t>(BATCH_MIN_BYTES)) {
    console("\r⏳ finalisiere vollständig …" + blanks(30) + "\n");
    log_info(printf_str("batch: %ss Audio -> Batch-STT (ws_dead=%s, rt_len=%zu)", secs1(dur).c_str(),
                        d.ws_dead ? "True" : "False", _char_len(rt_text)));
    auto keep = [&audio] { return keep_recording(audio); };
    kept = co_await on_pool(std::move(keep));
    // The call is built in a statement of its own: g++ 12 mishandles captured temporaries inside a
    // co_await expression.
    auto job = [pcm = std::move(audio), lang = LANGUAGE_CODE.get(), enc = std::move(d.enc)] {
      return batch_transcribe(pcm, lang, enc.get());
    };
    batch_text = co_await on_pool(std::move(job));
  }

  std::string text, src;
  std::string partial = device::strip_space(d.st->partial);
  if (!batch_text.empty()) {
    text = batch_text;
    src = "batch";
  } else if (!rt_text.empty()) {
    text = rt_text;
    src = "realtime";
  } else if (!partial.empty()) {
    text = partial;
    src = "partial";
  } else {
    src = "none";
  }

  std::string final_text = co_await clean_step(text, src);
  text = std::move(final_text);
  console("\r" + blanks(78) + "\r");

  if (!text.empty()) {
    drop_recording(kept);  // the dictation ends with text: its recording is not needed any more
    deliver(text, src, dur);
    co_return;
  }
  _status("error");
  console("\n❌ Aufnahme verloren\n");
  play("Basso");
  std::string err = d.st->err.is_null()
                        ? std::string("none")
                        : d.st->err.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  log_warning(printf_str("verloren (dur=%ss, err=%s)", secs1(dur).c_str(), _first_chars(err, 120).c_str()));
  if (!kept.empty()) log_info("recording kept for retry: " + kept.filename().string());
}

// The newest kept recording through the batch path: transcription, clean-up, paste, report.
asio::awaitable<void> retry_newest() {
  struct Loaded {
    std::filesystem::path path;
    std::optional<std::string> pcm;
  };
  auto load = [] {
    Loaded l;
    auto kept = kept_recordings();
    if (kept.empty()) return l;
    l.path = kept.front().path;
    l.pcm = read_recording(l.path);
    return l;
  };
  Loaded rec = co_await on_pool(std::move(load));
  if (rec.path.empty()) {
    log_info("retry: nothing kept");
    co_return;
  }
  const std::string name = rec.path.filename().string();
  if (!rec.pcm || rec.pcm->empty()) {
    log_warning("retry: unreadable recording " + name);
    // A file that is not a recording of this program can never be retried: it goes.
    if (rec.pcm) drop_recording(rec.path);
    _status("error");
    play("Basso");
    co_return;
  }
  const double dur = static_cast<double>(rec.pcm->size()) / (SAMPLE_RATE * 2.0);
  _status("transcribing");
  console("\r⏳ finalisiere vollständig …" + blanks(30) + "\n");
  log_info(
      printf_str("batch: %ss Audio -> Batch-STT (src=retry, file=%s)", secs1(dur).c_str(), name.c_str()));
  auto job = [pcm = std::move(*rec.pcm), lang = LANGUAGE_CODE.get()] { return batch_transcribe(pcm, lang); };
  std::string text = co_await on_pool(std::move(job));
  std::string src = "retry";
  std::string final_text = co_await clean_step(text, src);
  text = std::move(final_text);
  console("\r" + blanks(78) + "\r");

  if (!text.empty()) {
    drop_recording(rec.path);
    deliver(text, src, dur);
    co_return;
  }
  _status("error");
  console("\n❌ Aufnahme verloren\n");
  play("Basso");
  log_warning(printf_str("verloren (dur=%ss, err=none)", secs1(dur).c_str()));
  log_info("recording kept for retry: " + name);
}

// The retry task on the worker: one at a time, as a dictation, and it frees the worker at its end.
asio::awaitable<void> run_retry() {
  try {
    co_await retry_newest();
  } catch (const std::exception& e) {
    log_warning("retry: " + failure_text(e, 120));
  } catch (...) {
    log_warning("retry: unknown failure");
  }
  _processing = false;
  log_info("retry end");
}

}  // namespace

void set_upload_encoder(std::function<std::unique_ptr<providers::AacStream>()> make) {
  std::lock_guard g(g_encoder_mu);
  g_make_encoder = std::move(make);
}

std::string batch_transcribe(const std::string& pcm, const std::string& lang, providers::AacStream* encoded) {
  if (pcm.empty()) return "";
  std::string text =
      providers::stt("talvona", device::device_id(), providers::_wav_from_pcm(pcm), lang, encoded);
  if (text.empty()) log_warning("batch STT: empty transcript");
  return text;
}

std::string clean_text(const std::string& text, const std::string& lang) {
  std::string t = device::strip_space(text);
  if (t.empty()) return text;
  return providers::clean("talvona", device::device_id(), t, lang);
}

bool start_retry() {
  asio::io_context* loop = LOOP.load();
  if (!loop) {
    log_warning("retry: worker not ready");
    return false;
  }
  bool idle = false;
  if (!_processing.compare_exchange_strong(idle, true)) {
    log_info("retry: busy, not started");
    return false;
  }
  try {
    asio::co_spawn(*loop, run_retry(), asio::detached);
  } catch (const std::exception& e) {
    _processing = false;
    log_warning("retry: " + failure_text(e, 120));
    return false;
  }
  return true;
}

asio::awaitable<void> run_session() {
  auto ex = co_await asio::this_coro::executor;
  Dictation d;
  d.st = std::make_shared<RtState>(ex);
  d.enc = new_encoder();
  keep_warm(d);
  try {
    co_await open_link(d);
    co_await audio_loop(d);
    co_await finish(d);
  } catch (const std::exception& e) {
    log_warning("session: " + failure_text(e, 120));
  } catch (...) {
    log_warning("session: unknown failure");
  }
  // The final step runs whatever happened above.
  d.st->stop = true;  // the receiving task ends at its next wake-up and touches nothing more
  if (d.ws) co_await rt_close(d.ws, Secs(session_waits().close));
  close_stream();
  _processing = false;
  log_info("session end");
}

}  // namespace dictate_rt
