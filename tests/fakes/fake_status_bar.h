// A status-bar application that draws nothing: it keeps the menu tree, titles, check marks and
// timers, lets a test click items and fire timers, and answers alerts and text-entry windows from
// queues that the test fills.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/status_bar.h"

namespace fakes {

class FakeMenuItem final : public platform::MenuItem {
 public:
  FakeMenuItem(std::string title, Action action) : title_(std::move(title)), action_(std::move(action)) {}

  std::string title() const override { return title_; }
  void set_title(const std::string& t) override { title_ = t; }
  int state() const override { return state_; }
  void set_state(int s) override { state_ = s; }
  void add(std::shared_ptr<platform::MenuItem> child) override { children.push_back(std::move(child)); }

  bool has_action() const { return static_cast<bool>(action_); }
  // What the facility does on a click: the action, on this thread, with the item.
  void click() {
    if (action_) action_(*this);
  }
  FakeMenuItem* child(std::size_t i) const { return static_cast<FakeMenuItem*>(children.at(i).get()); }
  std::vector<std::string> child_titles() const {
    std::vector<std::string> out;
    for (auto& c : children) out.push_back(c->title());
    return out;
  }

  std::vector<std::shared_ptr<platform::MenuItem>> children;

 private:
  std::string title_;
  Action action_;
  int state_ = 0;
};

class FakeTimer final : public platform::Timer {
 public:
  FakeTimer(std::function<void()> a, double i) : action(std::move(a)), interval(i) {}
  void start() override { started = true; }
  void stop() override { started = false; }
  void fire() {
    if (started) action();
  }
  std::function<void()> action;
  double interval;
  bool started = false;
};

struct ShownAlert {
  std::string title, message, ok, other;
};

class FakeStatusBar final : public platform::StatusBarApp {
 public:
  FakeStatusBar(std::string t, bool q) : title(std::move(t)), quit_item(q) {}

  platform::MenuEntry make_item(const std::string& t, platform::MenuItem::Action a = {}) override {
    return std::make_shared<FakeMenuItem>(t, std::move(a));
  }
  void set_menu(const std::vector<platform::MenuEntry>& entries) override { menu = entries; }
  std::unique_ptr<platform::Timer> make_timer(std::function<void()> action, double interval) override {
    if (fail_timers) throw std::runtime_error("no timers here");
    auto t = std::make_unique<FakeTimer>(std::move(action), interval);
    timers.push_back(t.get());
    return t;
  }
  int alert(const std::string& t, const std::string& m, const std::string& ok,
            const std::string& other = {}) override {
    alerts.push_back({t, m, ok, other});
    if (alert_answers.empty()) return 1;
    int a = alert_answers.front();
    alert_answers.pop_front();
    return a;
  }
  platform::TextEntryResponse text_entry(const platform::TextEntry& w) override {
    entries_shown.push_back(w);
    if (entry_answers.empty()) throw std::runtime_error("text-entry window cannot be shown");
    auto r = entry_answers.front();
    entry_answers.pop_front();
    return r;
  }
  int run() override {
    running = true;
    if (on_run) on_run();
    running = false;
    return 0;
  }
  void quit() override { ++quits; }
  void activate() override { ++activations; }

  // The entry of the top menu at `pos` (0-based), as a fake item; null for a separator.
  FakeMenuItem* entry(std::size_t pos) const { return static_cast<FakeMenuItem*>(menu.at(pos).get()); }
  // Every timer with that interval.
  std::vector<FakeTimer*> timers_every(double interval) const {
    std::vector<FakeTimer*> out;
    for (auto* t : timers)
      if (t->interval == interval) out.push_back(t);
    return out;
  }

  std::string title;
  bool quit_item;
  std::vector<platform::MenuEntry> menu;
  std::vector<FakeTimer*> timers;  // owned by the application under test
  bool fail_timers = false;
  std::vector<ShownAlert> alerts;
  std::deque<int> alert_answers;
  std::vector<platform::TextEntry> entries_shown;
  std::deque<platform::TextEntryResponse> entry_answers;
  std::function<void()> on_run;
  bool running = false;
  int quits = 0;
  int activations = 0;
};

}  // namespace fakes
