// The clean-up guard: a language model asked to clean a dictation sometimes answers or translates it
// instead. The cleaned text is taken only when it still holds the user's words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dictate_rt {

// The cleaned text must keep at least 60 % of the dictated words and be between half and 1.5 times
// as long as the dictated text.
inline constexpr int CLEAN_MIN_KEPT_PERCENT = 60;

struct CleanCheck {
  bool ok = true;
  int kept_percent = 100;  // of the dictated words found in the cleaned text, rounded down
  double len_ratio = 1.0;  // length of the cleaned words over that of the dictated ones
};

// The words of a text as the guard compares them: lower case, without punctuation (apostrophes
// inside a word are dropped, every other mark separates), and without the filler words that the
// clean-up instruction removes (uh, um, like, you know, ah, aehm, aeh, also, halt, ne, sozusagen,
// and the spellings ähm and äh).
std::vector<std::string> _guard_words(std::string_view text);

// Compares a dictated text with its cleaned form. Lengths are those of the compared words joined by
// single blanks, in characters, so that punctuation and removed fillers do not count. Pure.
CleanCheck check_clean(std::string_view dictated, std::string_view cleaned);

}  // namespace dictate_rt
