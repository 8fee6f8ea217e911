// Read-aloud: the selected text, or any given text, spoken through the speech endpoint (TTS_URL),
// which answers MP3 audio that a player child process plays.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keys.h"

namespace platform {
class AudioPlayer;
}

namespace dictate_rt {

// A voice offered for a fixed choice: its label (flag, blank, display name) and its identifier.
struct Voice {
  std::string label;
  std::string id;
};
// The six voices, in their order: German, British English, French, Italian, Spanish, Polish.
const std::vector<Voice>& VOICES();
// The sample sentence of each voice identifier, in the voice's language.
const std::vector<std::pair<std::string, std::string>>& _VOICE_SAMPLES();
// Common words per language (de, en, fr, it, es, pl), each with one blank before and after it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& _STOPWORDS();
// The characters typical of five languages (English has none).
const std::vector<std::pair<std::string, std::string>>& _DIACRITICS();

inline constexpr std::size_t TTS_MAX_CHARS = 5000;
inline constexpr std::chrono::milliseconds TTS_TIMEOUT{30000};
inline constexpr double TTS_COPY_WAIT_SECS = 0.15;  // Command-C -> the selection is on the clipboard
inline constexpr const char* TTS_PREVIEW_FALLBACK = "Hallo, so klingt diese Stimme.";

// The language of `text` by its typical characters and common words: de, en, fr, it, es, pl, or
// nothing when the text gives no sign.
std::optional<std::string> _detect_lang(std::string_view text);
// The query for a read of `text`: "?voice=" and TTS_VOICE when one is set, else "?lang=" and the
// guessed language, else empty. With `log`, the guess is logged ("tts: lang=%s").
std::string _tts_query(std::string_view text, bool log);

// Stops the running read, or reads the selection on a background thread. Returns at once.
void toggle_read();
// Reads `text` on a background thread; blank text does nothing. Returns at once.
void speak(const std::string& text);
// Plays the sample sentence of a voice on a background thread. Returns at once.
void preview_voice(const std::string& voice_id);
// Sets TTS_VOICE (trimmed; empty: the voice follows the language) and persists it.
void set_voice(const std::string& voice_id);

// The read key. Decides once at start which key reads the selection: READ_KEY when it names a
// known key other than the hot key (and a speech endpoint is set); logs why a set key is ignored.
void read_key_setup();
// The active read key, or nothing.
std::optional<platform::Key> read_key();
// From the key listener's thread, for every key going down and up: a press of the read key calls
// toggle_read; its key repeat does nothing.
void read_key_press(platform::Key key);
void read_key_release(platform::Key key);

// Which player the reads use (default: this platform's, made on first use).
void set_audio_player(std::shared_ptr<platform::AudioPlayer> player);
// Tests: the folder for the received audio files (empty: the system's temporary folder).
void _set_tts_tmpdir(std::filesystem::path dir);
// Tests: waits until every read, speak and preview thread has finished; false after `limit`.
bool _tts_wait_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace dictate_rt
