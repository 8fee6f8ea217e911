#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fakes/fake_tool.h"
#include "fakes/speech_like.h"
#include "platform/process.h"
#include "providers/providers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private temporary folder (TMPDIR) and PATH of tools the test chooses.
class CompressTest : public ::testing::Test {
 protected:
  fakes::TempDir tmp, tools, record;
  fakes::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  std::optional<fakes::EnvGuard> path;
  std::string wav = providers::_wav_from_pcm(fakes::speech_like_pcm(3.0));

  void only_tools() { path.emplace("PATH", tools.path().string()); }
  void tool(const std::string& name, const std::string& body) {
    fakes::write_tool(tools.path(), name, "PATH=/usr/bin:/bin\n" + body);
  }
  void expect_no_temp_files() { EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary file remained"; }
};

TEST_F(CompressTest, MakesAnMpeg4AacUploadAboutATenthOfTheWav) {
  if (!providers::_aac_in_process() && !platform::find_program("afconvert"))
    GTEST_SKIP() << "no AAC encoder in this build and no afconvert";
  auto [body, type] = providers::_compress_audio(wav);
  EXPECT_EQ(type, "audio/mp4");
  EXPECT_LT(body.size(), wav.size() / 5);
  EXPECT_EQ(body.substr(4, 4), "ftyp");  // an MPEG-4 file
  expect_no_temp_files();
}

TEST_F(CompressTest, AfconvertGetsExactlyItsArgumentsAndPrivateFiles) {
  only_tools();
  auto rec = record.path().string();
  tool("afconvert", "printf '%s\\n' \"$@\" > " + rec + "/args\nstat -c %a \"$7\" \"$8\" > " + rec +
                        "/modes\nhead -c 1000 \"$7\" > \"$8\"");
  auto [body, type] = providers::_compress_audio_with_tool(wav);
  EXPECT_EQ(type, "audio/mp4");
  EXPECT_EQ(body, wav.substr(0, 1000));
  std::istringstream args(slurp(record.path() / "args"));
  std::vector<std::string> argv;
  for (std::string a; std::getline(args, a);) argv.push_back(a);
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
            (std::vector<std::string>{"-f", "m4af", "-d", "aac", "-b", "24000"}));
  EXPECT_EQ(fs::path(argv[6]).parent_path(), tmp.path());
  EXPECT_EQ(fs::path(argv[6]).extension(), ".wav");
  EXPECT_EQ(argv[7], argv[6].substr(0, argv[6].size() - 4) + ".m4a");
  EXPECT_EQ(slurp(record.path() / "modes"), "600\n600\n");
  expect_no_temp_files();
}

TEST_F(CompressTest, TheWavGoesWheneverConversionFailsOrDoesNotShrink) {
  struct Case {
    const char* what;
    std::string script;  // empty: no tool at all
  } cases[] = {
      {"no converter", ""},
      {"tool fails", "head -c 10 \"$7\" > \"$8\"; exit 1"},
      {"no output", "rm -f \"$8\"; exit 0"},
      {"empty output", "exit 0"},
      {"output as large", "cp \"$7\" \"$8\""},
      {"output larger", "cp \"$7\" \"$8\"; echo more >> \"$8\""},
  };
  only_tools();
  for (const auto& c : cases) {
    fs::remove(tools.path() / "afconvert");
    if (!c.script.empty()) tool("afconvert", c.script);
    auto [body, type] = providers::_compress_audio_with_tool(wav);
    EXPECT_EQ(type, "audio/wav") << c.what;
    EXPECT_EQ(body, wav) << c.what;
    expect_no_temp_files();
  }
}

TEST_F(CompressTest, AConverterThatHangsIsStoppedAtTheLimit) {
  only_tools();
  tool("ffmpeg", "exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto [body, type] = providers::_compress_audio_with_tool(wav, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(type, "audio/wav");
  EXPECT_EQ(body, wav);
  expect_no_temp_files();
}

}  // namespace
