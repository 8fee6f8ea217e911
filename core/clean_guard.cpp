#include "core/clean_guard.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace dictate_rt {
namespace {

// Decodes one UTF-8 code point at `i` and advances; an invalid byte gives U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  if (extra == 0) {
    ++i;
    return b;
  }
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return U'\uFFFD';
  }
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_apostrophe(char32_t cp) {
  return cp == U'\'' || cp == U'\u2019' || cp == U'\u02BC';
}

// Letters and digits of the dictation languages; everything else (blanks, punctuation, symbols,
// invalid bytes) separates words.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp <= 0xBF) return false;                    // controls, no-break space, ¡ « » ¿ · and the like
  if (cp == 0xD7 || cp == 0xF7) return false;      // × ÷
  if (cp == 0x037E || cp == 0x0387) return false;  // Greek question mark and ano teleia
  if (cp >= 0x055A && cp <= 0x055F) return false;
  if (cp == 0x0589 || cp == 0x05BE || cp == 0x05C0 || cp == 0x05C3 || cp == 0x05F3 || cp == 0x05F4)
    return false;
  if (cp == 0x060C || cp == 0x061B || cp == 0x061F || cp == 0x06D4) return false;  // Arabic marks
  if (cp >= 0x066A && cp <= 0x066D) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // general punctuation, currency, arrows, symbols
  if (cp >= 0x2E00 && cp <= 0x2E7F) return false;
  if (cp >= 0x3000 && cp <= 0x303F) return false;
  if (cp >= 0xFE10 && cp <= 0xFE6F) return false;
  if (cp >= 0xFF01 && cp <= 0xFF0F) return false;
  if (cp >= 0xFF1A && cp <= 0xFF20) return false;
  if (cp >= 0xFF3B && cp <= 0xFF40) return false;
  if (cp >= 0xFF5B && cp <= 0xFF65) return false;
  if (cp == 0xFFFD || cp == 0xFEFF) return false;
  return true;
}

// Lower case for the scripts of the dictation languages (Latin, Greek, Cyrillic; Arabic has none).
char32_t lower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 32;
  if (cp >= 0x0100 && cp <= 0x017F) {
    if (cp == 0x0130) return U'i';
    if (cp == 0x0178) return 0xFF;
    if (cp == 0x0131 || cp == 0x0138 || cp == 0x0149 || cp == 0x017F) return cp;
    const bool odd_upper = (cp >= 0x0139 && cp <= 0x0148) || (cp >= 0x0179 && cp <= 0x017E);
    if (odd_upper) return (cp % 2 == 1) ? cp + 1 : cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp >= 0x0218 && cp <= 0x021B) return (cp % 2 == 0) ? cp + 1 : cp;  // Romanian ș ț
  if (cp >= 0x0391 && cp <= 0x03AB && cp != 0x03A2) return cp + 32;
  if (cp == 0x0386) return 0x03AC;
  if (cp >= 0x0388 && cp <= 0x038A) return cp + 37;
  if (cp == 0x038C) return 0x03CC;
  if (cp == 0x038E || cp == 0x038F) return cp + 63;
  if (cp == 0x03C2) return 0x03C3;  // final sigma compares as sigma
  if (cp >= 0x0400 && cp <= 0x040F) return cp + 80;
  if (cp >= 0x0410 && cp <= 0x042F) return cp + 32;
  if (cp >= 0x0460 && cp <= 0x04FF && cp != 0x0482 && !(cp >= 0x0483 && cp <= 0x0489)) {
    if (cp >= 0x04C1 && cp <= 0x04CE) return (cp % 2 == 1) ? cp + 1 : cp;
    if (cp == 0x04C0) return 0x04CF;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  return cp;
}

const std::set<std::string, std::less<>>& fillers() {
  static const std::set<std::string, std::less<>> f = {"uh",   "um", "like",      "ah",  "aehm", "aeh",
                                                       "also", "ne", "sozusagen", "ähm", "äh",   "halt"};
  return f;
}

}  // namespace

std::vector<std::string> _guard_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_cp(text, i);
    if (is_word_char(cp)) {
      append_utf8(cur, lower(cp));
    } else if (is_apostrophe(cp) && !cur.empty()) {
      // "don't" compares as "dont"; an apostrophe outside a word is a quote mark.
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  // The fillers of the clean-up instruction, "you know" as the pair.
  std::vector<std::string> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "you" && i + 1 < words.size() && words[i + 1] == "know") {
      ++i;
      continue;
    }
    if (fillers().count(words[i])) continue;
    out.push_back(std::move(words[i]));
  }
  return out;
}

CleanCheck check_clean(std::string_view dictated, std::string_view cleaned) {
  const auto d = _guard_words(dictated);
  const auto c = _guard_words(cleaned);
  auto chars = [](const std::vector<std::string>& words) {
    std::size_t n = words.empty() ? 0 : words.size() - 1;  // the blanks between them
    for (const auto& w : words)
      for (unsigned char ch : w)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
  };
  const std::size_t d_len = chars(d), c_len = chars(c);

  // Each dictated word counts once for each time it occurs in the cleaned text.
  std::map<std::string_view, std::size_t> left;
  for (const auto& w : c) ++left[w];
  std::size_t kept = 0;
  for (const auto& w : d) {
    auto it = left.find(w);
    if (it != left.end() && it->second > 0) {
      --it->second;
      ++kept;
    }
  }

  CleanCheck r;
  r.kept_percent = d.empty() ? 100 : static_cast<int>(kept * 100 / d.size());
  if (d_len == 0) {
    r.len_ratio = c_len == 0 ? 1.0 : std::numeric_limits<double>::infinity();
  } else {
    r.len_ratio = static_cast<double>(c_len) / static_cast<double>(d_len);
  }
  const bool kept_enough =
      d.empty() || kept * 100 >= static_cast<std::size_t>(CLEAN_MIN_KEPT_PERCENT) * d.size();
  const bool too_short = c_len * 2 < d_len;
  const bool too_long = c_len * 2 > d_len * 3;
  r.ok = kept_enough && !too_short && !too_long;
  return r;
}

}  // namespace dictate_rt
