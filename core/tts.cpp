#include "core/tts.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/insert.h"
#include "core/log.h"
#include "core/realtime.h"
#include "core/settings.h"
#include "core/worker.h"
#include "platform/audio_player.h"
#include "platform/error.h"
#include "service/http.h"
#include "service/text.h"

namespace dictate_rt {
namespace {

// ---- UTF-8 ----------------------------------------------------------------------------------

// The code points of `s`; bytes that are not valid UTF-8 become U+FFFD each.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = device::utf8_decode(s, i, cp);
    out += len ? cp : U'\uFFFD';
    i += len ? len : 1;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// White space as Unicode counts it (what splitting a text into words treats as a gap).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Unicode lower-case mapping by the C library's wide-character tables of a UTF-8 locale, made
// once, independent of the program's own locale.
char32_t to_lower(char32_t c) {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (l) return l;
    }
    return static_cast<locale_t>(0);
  }();
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (!loc || c > static_cast<char32_t>(WCHAR_MAX)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// The first `n` characters of `s` read as text (undecodable bytes replaced).
std::string head_as_text(std::string_view s, std::size_t n) {
  std::u32string cps = decode(s);
  if (cps.size() > n) cps.resize(n);
  return encode(cps);
}

// ---- state ----------------------------------------------------------------------------------

std::mutex& _tts_lock = *new std::mutex;  // never destroyed: detached read threads use it
std::shared_ptr<platform::Playback> _tts_proc;

std::mutex& g_mu = *new std::mutex;  // the player, the temporary folder and the speak players
std::shared_ptr<platform::AudioPlayer> g_player;
std::filesystem::path g_tmpdir;
std::vector<std::shared_ptr<platform::Playback>> g_speak_procs;

std::mutex& g_threads_mu = *new std::mutex;
std::condition_variable& g_threads_cv = *new std::condition_variable;
int g_threads = 0;

std::atomic<platform::Key> g_read_key{platform::Key::other};  // other: no read key
std::atomic<bool> g_read_key_down{false};
std::atomic<int> g_copying{0};  // selection reads posting their own Command-C

std::shared_ptr<platform::AudioPlayer> player() {
  std::lock_guard g(g_mu);
  if (!g_player) g_player = platform::make_audio_player();
  return g_player;
}

std::filesystem::path tmpdir() {
  {
    std::lock_guard g(g_mu);
    if (!g_tmpdir.empty()) return g_tmpdir;
  }
  return std::filesystem::temp_directory_path();
}

// Runs `fn` on a detached thread of its own; the count lets tests wait for the end.
template <class F>
void run_detached(F fn) {
  {
    std::lock_guard g(g_threads_mu);
    ++g_threads;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard g(g_threads_mu);
      --g_threads;
      g_threads_cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard g(g_threads_mu);
    --g_threads;
    g_threads_cv.notify_all();
  }
}

// ---- the request ----------------------------------------------------------------------------

// Posts `text` (its first TTS_MAX_CHARS characters) to the speech endpoint. Throws
// platform::Error on transport failures; any status comes back.
device::Response tts_request(std::string_view text, const std::string& query) {
  device::Request req;
  req.method = "POST";
  req.url = TTS_URL.get() + query;
  req.headers = {{"X-Morva-Secret", APP_SECRET.get()}, {"Content-Type", "application/json"}};
  nlohmann::json body = {{"text", _first_chars(text, TTS_MAX_CHARS)}};
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = TTS_TIMEOUT;
  return device::http_request(req);
}

bool success(const device::Response& r) {
  return r.status == 200 && !r.body.empty();
}

// Writes `audio` to a new file "<prefix><random>.mp3" in the temporary folder.
std::filesystem::path write_temp(const std::string& prefix, const std::string& audio) {
  std::string pattern = (tmpdir() / (prefix + "XXXXXX.mp3")).string();
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  std::size_t done = 0;
  while (done < audio.size()) {
    ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(pattern.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + pattern);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(pattern.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + pattern);
  }
  return pattern;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Starts the player on `file`; the file goes once the player has ended, or at once when no
// player could start.
std::shared_ptr<platform::Playback> start_player(const std::filesystem::path& file, bool own_session) {
  std::shared_ptr<platform::Playback> p;
  try {
    p = player()->play(file, own_session, [file] { remove_quietly(file); });
  } catch (...) {
    p = nullptr;
  }
  if (!p) remove_quietly(file);
  return p;
}

// ---- the three reads ------------------------------------------------------------------------

void _tts_fetch_and_play() {
  std::optional<std::string> before = _pb_get();
  g_copying.fetch_add(1);
  _cg_key(KC_C, true);
  _sleep(TTS_COPY_WAIT_SECS);
  g_copying.fetch_sub(1);
  std::optional<std::string> now = _pb_get();
  std::string sel = device::strip_space(now.value_or(""));
  if (before) {
    try {
      _pb_set(*before);
    } catch (...) {
    }
  }
  if (sel.empty() || now == before) {
    play("Funk");
    log_info("tts: keine Auswahl");
    return;
  }

  std::filesystem::path file;
  try {
    std::string query = _tts_query(sel, true);
    device::Response r = tts_request(sel, query);
    if (!success(r)) {
      log_warning("tts http " + std::to_string(r.status) + ": " + head_as_text(r.body, 160));
      play("Basso");
      return;
    }
    file = write_temp("morva_tts_", r.body);
  } catch (const std::exception& e) {
    log_warning("tts request failed: " + platform::kind_of(e) + ": " + e.what());
    play("Basso");
    return;
  }
  {
    std::lock_guard g(_tts_lock);
    auto p = start_player(file, false);
    if (!p) return;
    _tts_proc = std::move(p);
  }
  log_info("tts: spreche " + std::to_string(decode(sel).size()) + " Zeichen");
}

void _speak(const std::string& text) {
  try {
    std::string query = _tts_query(text, false);
    device::Response r = tts_request(text, query);
    if (!success(r)) {
      log_warning("speak http " + std::to_string(r.status));
      return;
    }
    std::filesystem::path file = write_temp("morva_claude_", r.body);
    // Earlier speech of this program stops before the new one starts, so that two never talk at
    // once. Only the players this program started are stopped, each by its own process id.
    std::vector<std::shared_ptr<platform::Playback>> earlier;
    {
      std::lock_guard g(g_mu);
      earlier.swap(g_speak_procs);
    }
    for (auto& p : earlier)
      if (p->running()) p->stop();
    std::lock_guard g(_tts_lock);
    auto p = start_player(file, true);
    if (!p) return;
    {
      std::lock_guard g2(g_mu);
      g_speak_procs.push_back(p);
    }
    _tts_proc = std::move(p);
  } catch (const std::exception& e) {
    log_warning("speak failed: " + platform::kind_of(e) + ": " + e.what());
  }
}

void _preview(const std::string& voice_id) {
  try {
    std::string sample = TTS_PREVIEW_FALLBACK;
    for (const auto& [id, s] : _VOICE_SAMPLES())
      if (id == voice_id) sample = s;
    device::Response r = tts_request(sample, "?voice=" + voice_id);
    if (!success(r)) return;
    std::filesystem::path file = write_temp("morva_prev_", r.body);
    start_player(file, false);
  } catch (const std::exception& e) {
    log_warning("preview failed: " + platform::kind_of(e) + ": " + e.what());
  }
}

}  // namespace

// ---- tables ---------------------------------------------------------------------------------

const std::vector<Voice>& VOICES() {
  static const std::vector<Voice> v = {
      {"\U0001F1E9\U0001F1EA Leonie", "talvonaVoiceDeLeonie"},
      {"\U0001F1EC\U0001F1E7 Oliver", "talvonaVoiceEnOliver"},
      {"\U0001F1EB\U0001F1F7 Louise", "talvonaVoiceFrLouise"},
      {"\U0001F1EE\U0001F1F9 Giulia", "talvonaVoiceItGiulia"},
      {"\U0001F1EA\U0001F1F8 Javier", "talvonaVoiceEsJavier"},
      {"\U0001F1F5\U0001F1F1 Marcin", "talvonaVoicePlMarcin"},
  };
  return v;
}

const std::vector<std::pair<std::string, std::string>>& _VOICE_SAMPLES() {
  static const std::vector<std::pair<std::string, std::string>> s = [] {
    const char* sentences[] = {
        "Hallo, so klingt diese Stimme.",
        "Hello, this is how this voice sounds.",
        "Bonjour, voici le son de cette voix.",
        "Ciao, ecco come suona questa voce.",
        "Hola, así suena esta voz.",
        "Cześć, tak brzmi ten głos.",
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < VOICES().size(); ++i) out.emplace_back(VOICES()[i].id, sentences[i]);
    return out;
  }();
  return s;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& _STOPWORDS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> s = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> words = {
        {"de",
         {"der", "die", "und", "ist", "nicht", "ich", "das", "ein", "mit", "auch", "für", "auf", "dass",
          "wir", "sie"}},
        {"en",
         {"the", "and", "is", "to", "of", "you", "that", "it", "for", "with", "this", "are", "not", "have",
          "was"}},
        {"fr",
         {"le", "la", "les", "et", "est", "une", "des", "que", "pas", "pour", "vous", "dans", "je", "ce",
          "qui"}},
        {"it",
         {"il", "che", "di", "un", "per", "non", "sono", "con", "questo", "una", "gli", "anche", "più"}},
        {"es",
         {"el", "que", "de", "un", "por", "no", "una", "con", "los", "para", "es", "su", "pero", "como"}},
        {"pl", {"jest", "nie", "to", "się", "że", "na", "do", "co", "jak", "tak", "jako", "przez", "już"}},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& [code, list] : words) {
      std::vector<std::string> entries;
      for (const auto& w : list) entries.push_back(" " + w + " ");
      out.emplace_back(code, std::move(entries));
    }
    return out;
  }();
  return s;
}

const std::vector<std::pair<std::string, std::string>>& _DIACRITICS() {
  static const std::vector<std::pair<std::string, std::string>> d = {
      {"de", "äöüß"}, {"pl", "ąćęłńóśżź"}, {"fr", "àâçéèêëîïôœùû"}, {"es", "áíóúñ¡¿"}, {"it", "àèéìòù"},
  };
  return d;
}

// ---- language guess and query ---------------------------------------------------------------

std::optional<std::string> _detect_lang(std::string_view text) {
  // Lower-cased words joined by single blanks, with a blank at each end.
  std::u32string prepared = U" ";
  bool in_word = false;
  for (char32_t c : decode(text)) {
    if (is_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && prepared.size() > 1) prepared += U' ';
    in_word = true;
    prepared += to_lower(c);
  }
  prepared += U' ';

  const auto& stop = _STOPWORDS();
  std::vector<int> scores(stop.size(), 0);
  for (std::size_t i = 0; i < stop.size(); ++i) {
    for (const auto& [code, chars] : _DIACRITICS()) {
      if (code != stop[i].first) continue;
      for (char32_t c : decode(chars))
        if (prepared.find(c) != std::u32string::npos) {
          scores[i] += 2;
          break;
        }
    }
    for (const auto& entry : stop[i].second)
      if (prepared.find(decode(entry)) != std::u32string::npos) ++scores[i];
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = i;  // a tie keeps the earlier language
  if (scores[best] == 0) return std::nullopt;
  return stop[best].first;
}

std::string _tts_query(std::string_view text, bool log) {
  std::string voice = TTS_VOICE.get();
  if (!voice.empty()) return "?voice=" + voice;
  auto lang = _detect_lang(text);
  if (log) log_info("tts: lang=" + lang.value_or("default"));
  return lang ? "?lang=" + *lang : "";
}

// ---- operations -----------------------------------------------------------------------------

void toggle_read() {
  {
    std::lock_guard g(_tts_lock);
    if (_tts_proc && _tts_proc->running()) {
      try {
        _tts_proc->stop();
      } catch (...) {
      }
      _tts_proc.reset();
      log_info("tts: gestoppt");
      return;
    }
  }
  run_detached([] { _tts_fetch_and_play(); });
}

void speak(const std::string& text) {
  std::string t = device::strip_space(text);
  if (t.empty()) return;
  run_detached([t = std::move(t)] { _speak(t); });
}

void preview_voice(const std::string& voice_id) {
  run_detached([voice_id] { _preview(voice_id); });
}

void set_voice(const std::string& voice_id) {
  std::string v = device::strip_space(voice_id);
  TTS_VOICE.set(v);
  try {
    _persist_config("TTS_VOICE", v);
  } catch (...) {
  }
}

// ---- the read key ---------------------------------------------------------------------------

void read_key_setup() {
  g_read_key = platform::Key::other;
  g_read_key_down = false;
  Config cfg = CFG();
  auto it = cfg.find("READ_KEY");
  std::string name = it == cfg.end() ? "" : device::strip_space(it->second);
  if (name.empty()) return;
  std::optional<platform::Key> key;
  for (const auto& [n, k] : KEYMAP())
    if (n == name) key = k;
  if (!key) {
    log_info("read key: READ_KEY=" + name + " is not a known key name, read-aloud has no key");
  } else if (*key == PTT_KEY.load()) {
    log_info("read key: READ_KEY=" + name + " is the push-to-talk key, read-aloud has no key");
  } else if (device::strip_space(TTS_URL.get()).empty()) {
    log_info("read key: READ_KEY=" + name + " ignored, no speech endpoint (TTS_URL) is set");
  } else {
    g_read_key = *key;
  }
}

std::optional<platform::Key> read_key() {
  platform::Key k = g_read_key.load();
  if (k == platform::Key::other) return std::nullopt;
  return k;
}

void read_key_press(platform::Key key) {
  if (key == platform::Key::other || key != g_read_key.load()) return;
  // Key repeat while the key is held, and the program's own Command-C, do nothing.
  if (g_read_key_down.exchange(true)) return;
  if (g_copying.load() > 0) return;
  try {
    toggle_read();
  } catch (...) {
  }
}

void read_key_release(platform::Key key) {
  if (key == platform::Key::other || key != g_read_key.load()) return;
  g_read_key_down = false;
}

// ---- wiring ---------------------------------------------------------------------------------

void set_audio_player(std::shared_ptr<platform::AudioPlayer> p) {
  std::lock_guard g(g_mu);
  g_player = std::move(p);
}

void _set_tts_tmpdir(std::filesystem::path dir) {
  std::lock_guard g(g_mu);
  g_tmpdir = std::move(dir);
}

bool _tts_wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock g(g_threads_mu);
  return g_threads_cv.wait_for(g, limit, [] { return g_threads == 0; });
}

}  // namespace dictate_rt
