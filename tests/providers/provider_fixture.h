// Every service origin pointed at one recording loopback server; no audio converter on PATH
// unless a test puts one there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_tool.h"
#include "fakes/recording_server.h"
#include "platform/error.h"

namespace providers_test {

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    for (const char* name : {"TALVONA_SERVICE_ORIGIN", "TALVONA_OPENAI_ORIGIN", "TALVONA_GEMINI_ORIGIN",
                             "TALVONA_ELEVENLABS_ORIGIN"})
      env_.push_back(std::make_unique<fakes::EnvGuard>(name, server.origin()));
    env_.push_back(std::make_unique<fakes::EnvGuard>("PATH", tools.path().string()));
  }
  // Points every origin somewhere else (a closed port, a silent server).
  void point_all_at(const std::string& origin) {
    for (const char* name : {"TALVONA_SERVICE_ORIGIN", "TALVONA_OPENAI_ORIGIN", "TALVONA_GEMINI_ORIGIN",
                             "TALVONA_ELEVENLABS_ORIGIN"})
      env_.push_back(std::make_unique<fakes::EnvGuard>(name, origin));
  }

  fakes::RecordingServer server;
  fakes::TempDir tools;  // PATH: empty unless a test writes a tool here

 private:
  std::vector<std::unique_ptr<fakes::EnvGuard>> env_;
};

// The kind name of the platform::Error that `f` throws, "other" for another exception, or "none".
template <class F>
std::string thrown_kind(F f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.kind();
  } catch (const std::exception&) {
    return "other";
  }
  return "none";
}

// A URL origin where nothing listens.
std::string closed_origin();

}  // namespace providers_test
