// Real speech for the offline engine, synthesised with flite, and word error counting.
#pragma once

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_tool.h"
#include "platform/process.h"

namespace fakes {

// flite's WAV of `text` in one of its voices ("kal16", "slt" speak at 16 kHz, "kal" at 8 kHz), or
// nothing without flite.
inline std::optional<std::string> flite_wav(const std::string& text, const std::string& voice = "kal16") {
  if (!platform::find_program("flite")) return std::nullopt;
  TempDir dir;
  auto out = dir.path() / "speech.wav";
  platform::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(60000);
  auto r = platform::run({"flite", "-voice", voice, "-t", text, "-o", out.string()}, opts);
  if (r.exit_code != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower-case words, punctuation dropped (apostrophes stay: "don't").
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      w += static_cast<char>(std::tolower(u));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// Word-level edit distance: substitutions, insertions and deletions turning `ref` into `hyp`.
inline std::size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[hyp.size()];
}

// The word error rate of `hyp` against `ref`.
inline double word_error_rate(const std::string& ref, const std::string& hyp) {
  auto r = words_of(ref);
  if (r.empty()) return words_of(hyp).empty() ? 0.0 : 1.0;
  return static_cast<double>(word_errors(r, words_of(hyp))) / static_cast<double>(r.size());
}

}  // namespace fakes
