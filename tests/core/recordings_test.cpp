// The kept recordings: the WAV payload on disk, the folder's and files' modes, the names, the order,
// the limits, and failures that never stop a dictation.
#include "core/recordings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "providers/providers.h"

namespace {

using namespace dictate_rt;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;

std::string pcm_of(std::size_t samples, std::int16_t value) {
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  return out;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names(const std::vector<KeptRecording>& kept) {
  std::vector<std::string> out;
  for (const auto& k : kept) out.push_back(k.path.filename().string());
  return out;
}

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("talvona-rec-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    dir = root / "home" / ".talvona" / "recordings";
    set_recordings_dir(dir);
    log_capture_start();
  }
  void TearDown() override {
    set_recordings_dir({});
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir;
};

TEST_F(Recordings, DefaultFolderIsUnderTheHomeFolder) {
  set_recordings_dir({});
  const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(recordings_dir(), fs::path("/home/someone/.talvona/recordings"));
  ::setenv("HOME", before.c_str(), 1);
  set_recordings_dir(dir);
  EXPECT_EQ(recordings_dir(), dir);
}

TEST_F(Recordings, KeepsTheWavPayloadInAPrivateFolderUnderADatedName) {
  // Modes are set as such, whatever the umask would give.
  const mode_t old = ::umask(0);
  const std::string pcm = pcm_of(16000 * 2, 7);
  const fs::path path = keep_recording(pcm);
  ::umask(old);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path(), dir);
  EXPECT_TRUE(
      std::regex_match(path.filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.wav)")))
      << path.filename();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(file_text(path), providers::_wav_from_pcm(pcm));
  EXPECT_EQ(read_recording(path), std::optional<std::string>(pcm));

  auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, path);
  EXPECT_EQ(kept[0].bytes, 44u + pcm.size());
  EXPECT_DOUBLE_EQ(kept[0].secs, 2.0);
}

TEST_F(Recordings, AnExistingFolderIsMadePrivate) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  ASSERT_FALSE(keep_recording(pcm_of(100, 1)).empty());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(Recordings, NamesAreUniqueAndTheNewestComesFirst) {
  std::vector<fs::path> written;
  for (int i = 0; i < 4; ++i) written.push_back(keep_recording(pcm_of(100, static_cast<std::int16_t>(i))));
  std::set<fs::path> distinct(written.begin(), written.end());
  EXPECT_EQ(distinct.size(), 4u);
  auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kept[i].path, written[3 - i]) << i;
  // Other files in the folder are not recordings.
  std::ofstream(dir / "notes.txt") << "x";
  fs::create_directories(dir / "sub.wav");
  EXPECT_EQ(kept_recordings().size(), 4u);
}

TEST_F(Recordings, DropRemovesAndEveryChangeIsCounted) {
  const auto g0 = recordings_generation();
  const fs::path a = keep_recording(pcm_of(100, 1));
  const auto g1 = recordings_generation();
  EXPECT_NE(g1, g0);
  drop_recording(a);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_NE(recordings_generation(), g1);
  EXPECT_TRUE(kept_recordings().empty());
  drop_recording({});  // nothing to do
  drop_recording(a);   // already gone: no harm
}

TEST_F(Recordings, AtMostTwentyFilesTheOldestDroppedFirst) {
  std::vector<fs::path> written;
  for (int i = 0; i < 21; ++i) written.push_back(keep_recording(pcm_of(50, static_cast<std::int16_t>(i))));
  auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), KEPT_MAX_FILES);
  EXPECT_FALSE(fs::exists(written[0]));
  for (int i = 1; i < 21; ++i) EXPECT_TRUE(fs::exists(written[i])) << i;
  EXPECT_EQ(kept.front().path, written[20]);
  EXPECT_EQ(kept.back().path, written[1]);
  EXPECT_THAT(log_captured(),
              Contains("INFO kept recording dropped (limit): " + written[0].filename().string()));
}

TEST_F(Recordings, AtMostTwoHundredMegabytesTheOldestDroppedFirst) {
  // Three older recordings of 70 MB each (sparse files: no disk is used), one day apart.
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> old;
  for (int i = 0; i < 3; ++i) {
    fs::path p = dir / ("2020-01-0" + std::to_string(i + 1) + "_10-00-00.wav");
    std::ofstream(p).close();
    fs::resize_file(p, 70'000'000);
    fs::last_write_time(p, now - std::chrono::hours(24 * (3 - i)));
    old.push_back(p);
  }
  ASSERT_EQ(kept_recordings().size(), 3u);
  const fs::path fresh = keep_recording(pcm_of(16000, 3));
  ASSERT_FALSE(fresh.empty());
  // The new one and the two younger ones make 140 MB; the oldest would make 210 MB.
  EXPECT_EQ(names(kept_recordings()),
            (std::vector<std::string>{fresh.filename().string(), old[2].filename().string(),
                                      old[1].filename().string()}));
  EXPECT_FALSE(fs::exists(old[0]));
}

TEST_F(Recordings, AFolderThatCannotBeMadeWarnsAndKeepsNothing) {
  std::ofstream(root / "plain-file") << "x";
  set_recordings_dir(root / "plain-file" / "recordings");
  fs::path p;
  EXPECT_NO_THROW(p = keep_recording(pcm_of(100, 1)));
  EXPECT_TRUE(p.empty());
  EXPECT_THAT(log_captured(), Contains(StartsWith("WARNING recording not kept: ")));
  EXPECT_TRUE(kept_recordings().empty());
}

TEST_F(Recordings, AWriteThatFailsMidwayLeavesNoFile) {
  // As on a full disk: the file cannot grow past 1000 bytes.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  fs::path p = keep_recording(pcm_of(16000, 5));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(p.empty());
  EXPECT_THAT(log_captured(), Contains(StartsWith("WARNING recording not kept: ")));
  EXPECT_TRUE(kept_recordings().empty());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Recordings, ReadingBackTellsUnreadableFromForeignFiles) {
  EXPECT_EQ(read_recording(dir / "missing.wav"), std::nullopt);
  fs::create_directories(dir);
  std::ofstream(dir / "foreign.wav") << "not a wave file at all, just some text that is long enough";
  EXPECT_EQ(read_recording(dir / "foreign.wav"), std::optional<std::string>(""));
  // A payload whose data size says more than the file holds gives what is there.
  std::string wav = providers::_wav_from_pcm(pcm_of(10, 9));
  std::ofstream(dir / "cut.wav", std::ios::binary) << wav.substr(0, wav.size() - 4);
  EXPECT_EQ(read_recording(dir / "cut.wav"), std::optional<std::string>(pcm_of(8, 9)));
}

TEST(RecordingLength, MinutesAndSeconds) {
  EXPECT_EQ(minutes_seconds(12.0), "0:12");
  EXPECT_EQ(minutes_seconds(0.4), "0:00");
  EXPECT_EQ(minutes_seconds(0.5), "0:01");
  EXPECT_EQ(minutes_seconds(59.5), "1:00");
  EXPECT_EQ(minutes_seconds(75.2), "1:15");
  EXPECT_EQ(minutes_seconds(600.0), "10:00");
  EXPECT_EQ(minutes_seconds(-1.0), "0:00");
}

}  // namespace
