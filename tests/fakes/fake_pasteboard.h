// A clipboard in memory that records every text set on it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/pasteboard.h"

namespace fakes {

class FakePasteboard : public platform::Pasteboard {
 public:
  // `content`: the clipboard's text at the start; nothing stands for an image or files.
  explicit FakePasteboard(std::optional<std::string> content = std::nullopt) : content_(std::move(content)) {}

  std::optional<std::string> get() override {
    std::lock_guard g(mu_);
    ++gets_;
    return content_;
  }
  void set(const std::string& text) override {
    std::lock_guard g(mu_);
    if (fail_sets_ > 0) {
      --fail_sets_;
      throw platform::Error("CalledProcessError", "pbcopy failed");
    }
    content_ = text;
    sets_.push_back(text);
  }

  // Counts the calls: what a real clipboard would do with them is the platform's business.
  void keep() noexcept override {
    std::lock_guard g(mu_);
    ++keeps_;
  }
  int keeps() {
    std::lock_guard g(mu_);
    return keeps_;
  }

  // The next `n` sets fail.
  void fail_next_sets(int n) {
    std::lock_guard g(mu_);
    fail_sets_ = n;
  }
  std::optional<std::string> content() {
    std::lock_guard g(mu_);
    return content_;
  }
  void put(std::optional<std::string> content) {
    std::lock_guard g(mu_);
    content_ = std::move(content);
  }
  std::vector<std::string> sets() {
    std::lock_guard g(mu_);
    return sets_;
  }
  int gets() {
    std::lock_guard g(mu_);
    return gets_;
  }
  void clear_record() {
    std::lock_guard g(mu_);
    sets_.clear();
    gets_ = 0;
    keeps_ = 0;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> content_;
  std::vector<std::string> sets_;
  int gets_ = 0;
  int keeps_ = 0;
  int fail_sets_ = 0;
};

}  // namespace fakes
