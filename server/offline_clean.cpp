// The clean-up that needs no language model: hesitation sounds out, stutters collapsed, a capital
// at the start and a full stop at the end. Words that are fillers only in some sentences ("like",
// "also", "halt") stay: telling them apart takes a model that understands the sentence.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "server/engines.h"

namespace backend {

namespace {

// ---- UTF-8: code points for classifying and case, bytes untouched otherwise ----

struct Cp {
  char32_t cp;      // 0xFFFFFFFF for a byte that is not valid UTF-8
  std::size_t len;  // its bytes
};
constexpr char32_t BAD = 0xFFFFFFFF;

Cp decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (b >= 0xF5 || len == 0 || i + len > s.size()) return {BAD, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {BAD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Case for the scripts of the dictation languages: Latin-1, Latin Extended-A, Greek, Cyrillic.
char32_t to_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (((c >= 0x101 && c <= 0x12F) || (c >= 0x133 && c <= 0x137) || (c >= 0x14B && c <= 0x177)) && c % 2 == 1)
    return c - 1;
  if (((c >= 0x13A && c <= 0x148) || (c >= 0x17A && c <= 0x17E)) && c % 2 == 0) return c - 1;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (c >= 0x3CD && c <= 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (((c >= 0x100 && c <= 0x12E) || (c >= 0x132 && c <= 0x136) || (c >= 0x14A && c <= 0x176)) && c % 2 == 0)
    return c + 1;
  if (((c >= 0x139 && c <= 0x147) || (c >= 0x179 && c <= 0x17D)) && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c >= 0x38E && c <= 0x38F) return c + 0x3F;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

bool is_upper(char32_t c) {
  return to_lower(c) != c;
}

// Letters and digits; everything else around a word is punctuation (quotes, brackets, dashes, …).
bool is_word(char32_t c) {
  if (c == BAD) return true;  // unknown bytes stay with the word they are in
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;  // general punctuation
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  return true;
}

bool is_sentence_end(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x2026;
}
bool is_closing(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == ']' || c == 0xBB || c == 0x2019 || c == 0x201C ||
         c == 0x201D;
}

std::vector<Cp> code_points(std::string_view s) {
  std::vector<Cp> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(decode_at(s, i));
    i += out.back().len;
  }
  return out;
}

// One word as written: punctuation before it, the word, punctuation after it.
struct Token {
  std::string space;  // the white space before it, kept as it was
  std::string lead, core, trail;
  bool kept = true;

  std::string text() const { return lead + core + trail; }
};

Token split_word(std::string space, std::string_view w) {
  auto cps = code_points(w);
  std::size_t first = 0, last = cps.size();
  while (first < last && !is_word(cps[first].cp)) ++first;
  while (last > first && !is_word(cps[last - 1].cp)) --last;
  std::size_t a = 0, b = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i < first) a += cps[i].len;
    if (i < last) b += cps[i].len;
  }
  if (first == last) a = b = w.size();  // no word at all: all of it trails
  return {std::move(space), std::string(w.substr(0, a)), std::string(w.substr(a, b - a)),
          std::string(w.substr(b))};
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    std::size_t s = i;
    while (i < text.size() && space(text[i])) ++i;
    std::size_t w = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (w < i) out.push_back(split_word(std::string(text.substr(s, w - s)), text.substr(w, i - w)));
  }
  return out;
}

std::u32string lower_cps(std::string_view s) {
  std::u32string out;
  for (auto c : code_points(s)) out += to_lower(c.cp);
  return out;
}

bool all_caps(std::string_view core) {
  auto cps = code_points(core);
  return cps.size() >= 2 && std::all_of(cps.begin(), cps.end(), [](Cp c) { return is_upper(c.cp); });
}

bool starts_upper(std::string_view core) {
  return !core.empty() && is_upper(decode_at(core, 0).cp);
}

enum class Hesitation { no, always, if_set_off };

// Hesitation sounds, with drawn-out letters ("ähhm", "ummm") counting as the sound itself.
Hesitation hesitation(const Token& t) {
  if (t.core.empty() || all_caps(t.core)) return Hesitation::no;  // "HM", "ERM": abbreviations
  std::u32string word = lower_cps(t.core);
  std::u32string squeezed;
  for (char32_t c : word)
    if (squeezed.empty() || squeezed.back() != c) squeezed += c;
  static const std::array<std::u32string_view, 13> sounds = {
      U"uh", U"uhm", U"ah", U"ahm", U"äh", U"ähm", U"aeh", U"aehm", U"ehm", U"öh", U"öhm", U"hm", U"erm"};
  if (std::find(sounds.begin(), sounds.end(), squeezed) != sounds.end()) return Hesitation::always;
  // German "um" is a preposition and a verb prefix; only the drawn-out form is always a sound.
  if (squeezed == U"um") return word == U"um" ? Hesitation::if_set_off : Hesitation::always;
  return Hesitation::no;
}

bool ends_sentence(const std::string& s) {
  auto cps = code_points(s);
  std::size_t n = cps.size();
  while (n > 0 && is_closing(cps[n - 1].cp)) --n;
  return n > 0 && is_sentence_end(cps[n - 1].cp);
}

// The sentence-ending marks in a hesitation's trailing punctuation ("äh." / "um?!").
std::string end_marks(const std::string& trail) {
  std::string out;
  for (auto c : code_points(trail))
    if (is_sentence_end(c.cp)) out += encode(c.cp);
  return out;
}

bool trails_comma(const Token& t) {
  return !t.trail.empty() && t.trail.front() == ',';
}

// Capitalises the first letter of a word unless it carries capitals of its own ("iPhone").
void capitalise(Token& t) {
  if (t.core.empty()) return;
  Cp first = decode_at(t.core, 0);
  if (first.cp == BAD || to_upper(first.cp) == first.cp) return;
  auto rest = code_points(std::string_view(t.core).substr(first.len));
  if (std::any_of(rest.begin(), rest.end(), [](Cp c) { return is_upper(c.cp); })) return;
  t.core = encode(to_upper(first.cp)) + t.core.substr(first.len);
}

Token* previous_kept(std::vector<Token>& ts, std::size_t i) {
  while (i > 0)
    if (ts[--i].kept) return &ts[i];
  return nullptr;
}

void drop_hesitations(std::vector<Token>& ts) {
  bool capitalise_next = false;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    Token& t = ts[i];
    Token* prev = previous_kept(ts, i);
    bool sentence_start = prev == nullptr || ends_sentence(prev->text());
    bool trails_off = t.trail.find("\u2026") != std::string::npos || t.trail.find("...") != std::string::npos;
    if (capitalise_next) {
      capitalise(t);
      capitalise_next = false;
    }
    Hesitation h = hesitation(t);
    if (h == Hesitation::no) continue;
    // A bare "um" is a sound only when commas or an ellipsis set it off: "So, um, we" / "Um, we".
    if (h == Hesitation::if_set_off) {
      bool set_off = (trails_comma(t) && (sentence_start || trails_comma(*prev))) || trails_off;
      if (!set_off) continue;
    }
    t.kept = false;
    // The sentence it ended still ends, on the word before it: "we go, uh." -> "we go."; an
    // ellipsis after it only marked the trailing off.
    std::string marks = trails_off ? std::string() : end_marks(t.trail);
    if (!marks.empty() && prev != nullptr && !ends_sentence(prev->text())) {
      while (!prev->trail.empty() &&
             (prev->trail.back() == ',' || prev->trail.back() == ';' || prev->trail.back() == ':'))
        prev->trail.pop_back();
      prev->trail += marks;
    }
    // "Äh, wir gehen": the word that now opens the sentence takes its capital.
    if (sentence_start && starts_upper(t.core)) capitalise_next = true;
  }
}

bool doubles_in_grammar(const std::u32string& w) {
  // "I had had enough", "so that that works", "what it is is", "die Frauen, die die Zeitung lesen".
  static const std::array<std::u32string_view, 9> words = {U"had", U"that", U"is",  U"die", U"der",
                                                           U"das", U"den",  U"dem", U"sie"};
  if (std::find(words.begin(), words.end(), w) != words.end()) return true;
  return std::all_of(w.begin(), w.end(), [](char32_t c) { return c >= '0' && c <= '9'; });
}

// "the the" -> "the": the first keeps its form, the last its punctuation ("go go." -> "go.").
void collapse_repeats(std::vector<Token>& ts) {
  Token* last = nullptr;
  for (auto& t : ts) {
    if (!t.kept) continue;
    if (last && last->trail.empty() && t.lead.empty() && !t.core.empty()) {
      auto a = lower_cps(last->core);
      if (a == lower_cps(t.core) && !doubles_in_grammar(a)) {
        t.kept = false;
        last->trail = t.trail;
        continue;
      }
    }
    last = &t;
  }
}

}  // namespace

std::string offline_clean(std::string_view text) {
  auto ts = tokenize(text);
  drop_hesitations(ts);
  collapse_repeats(ts);
  std::vector<Token*> kept;
  for (auto& t : ts)
    if (t.kept) kept.push_back(&t);
  auto first_word = std::find_if(kept.begin(), kept.end(), [](Token* t) { return !t->core.empty(); });
  if (first_word == kept.end()) return {};
  capitalise(**first_word);
  std::string out;
  for (Token* t : kept) {
    if (!out.empty()) out += t->space;
    out += t->text();
  }
  if (ends_sentence(out)) return out;
  // A dangling comma or colon would sit before the full stop; the full stop takes its place.
  while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':')) out.pop_back();
  return out + ".";
}

}  // namespace backend
