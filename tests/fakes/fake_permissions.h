// Permission probes with answers set by the test, and a record of the panes opened.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/permissions.h"

namespace fakes {

class FakePermissions final : public platform::Permissions {
 public:
  std::optional<bool> accessibility() override { return acc; }
  std::optional<bool> input_monitoring() override { return inp; }
  std::optional<bool> accessibility_trusted(bool prompt) override {
    trust_prompts.push_back(prompt);
    return trusted;
  }
  void open_pane(std::string_view anchor) override { panes.emplace_back(anchor); }
  std::string explain(std::string_view anchor) override {
    auto it = advice.find(std::string(anchor));
    return it == advice.end() ? std::string() : it->second;
  }

  std::optional<bool> acc = true;
  std::optional<bool> inp = true;
  std::optional<bool> trusted = true;
  std::vector<bool> trust_prompts;  // the prompt flag of every trust check, in order
  std::vector<std::string> panes;
  std::map<std::string, std::string> advice;  // anchor -> what explain() says
};

}  // namespace fakes
