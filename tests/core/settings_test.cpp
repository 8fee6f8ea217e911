#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "fakes/german_locale.h"

namespace fs = std::filesystem;
using namespace dictate_rt;
using platform::Key;

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvona-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / ".talvona" / "config";
    set_config_path(path_);
    ::unsetenv("ELEVENLABS_API_KEY");
  }
  void TearDown() override {
    set_config_path({});
    fs::remove_all(dir_);
  }
  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  unsigned mode() const { return static_cast<unsigned>(fs::status(path_).permissions()) & 0777; }
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_.parent_path()), {}));
  }

  fs::path dir_, path_;
};

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  Config cfg = load_config();
  EXPECT_EQ(cfg.size(), DEFAULTS().size());
  EXPECT_EQ(LANGUAGE_CODE.get(), "en");
  EXPECT_EQ(PTT_KEY.load(), Key::alt_r);
  EXPECT_EQ(READ_KEY.load(), Key::cmd_r);
  EXPECT_DOUBLE_EQ(HOLD_THRESHOLD.load(), 0.4);
  EXPECT_DOUBLE_EQ(BATCH_OVER_SECS.load(), 12.0);
  EXPECT_TRUE(RESTORE_CLIPBOARD.load());
  EXPECT_FALSE(CLEAN_ON.load());
  EXPECT_FALSE(AUTO_ENTER.load());
  EXPECT_FALSE(LOG_CONTENT.load());
  EXPECT_EQ(PROVIDER.get(), "managed");
  EXPECT_EQ(mode_str(), "direkter Key");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsFile, DefaultsKeepTheirOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : DEFAULTS()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ELEVENLABS_API_KEY",
                                            "TOKEN_URL",
                                            "APP_SECRET",
                                            "LANGUAGE_CODE",
                                            "PTT_KEY",
                                            "HOLD_THRESHOLD",
                                            "RESTORE_CLIPBOARD",
                                            "KEYTERMS",
                                            "READ_KEY",
                                            "TTS_URL",
                                            "STT_URL",
                                            "BATCH_OVER_SECS",
                                            "CLEAN_URL",
                                            "CLEAN",
                                            "PROVIDER",
                                            "USER_KEY",
                                            "TTS_VOICE",
                                            "AUTO_ENTER",
                                            "AUTO_READ",
                                            "AUTO_READ_DESKTOP"}));
}

struct ReadCase {
  const char* name;
  std::string file;
  std::function<void()> check;
};

TEST_F(SettingsFile, FileContentsBecomeLiveValues) {
  const std::vector<ReadCase> cases = {
      {"double quotes leave a key", "USER_KEY=\"sk-1\"\n", [] { EXPECT_EQ(USER_KEY.get(), "sk-1"); }},
      {"single quotes leave a key", "USER_KEY='sk-2'\n", [] { EXPECT_EQ(USER_KEY.get(), "sk-2"); }},
      {"double then single quotes", "APP_SECRET=\"'s'\"\n", [] { EXPECT_EQ(APP_SECRET.get(), "s"); }},
      {"language is only trimmed", "LANGUAGE_CODE=\"de\"\n",
       [] { EXPECT_EQ(LANGUAGE_CODE.get(), "\"de\""); }},
      {"empty language is auto-detect", "LANGUAGE_CODE=\n", [] { EXPECT_EQ(LANGUAGE_CODE.get(), ""); }},
      {"blanks around key, = and value", "  PTT_KEY = f8  \n", [] { EXPECT_EQ(PTT_KEY.load(), Key::f8); }},
      {"the last duplicate wins", "PTT_KEY=f7\nPTT_KEY=ctrl_l\n",
       [] { EXPECT_EQ(PTT_KEY.load(), Key::ctrl_l); }},
      {"CRLF and no final line feed", "CLEAN=1\r\nAUTO_ENTER=1",
       [] {
         EXPECT_TRUE(CLEAN_ON.load());
         EXPECT_TRUE(AUTO_ENTER.load());
       }},
      {"yes and true are off", "CLEAN=yes\nAUTO_ENTER=true\nRESTORE_CLIPBOARD=on\n",
       [] {
         EXPECT_FALSE(CLEAN_ON.load());
         EXPECT_FALSE(AUTO_ENTER.load());
         EXPECT_FALSE(RESTORE_CLIPBOARD.load());
       }},
      {"unreadable numbers give defaults", "HOLD_THRESHOLD=abc\nBATCH_OVER_SECS=12s\n",
       [] {
         EXPECT_DOUBLE_EQ(HOLD_THRESHOLD.load(), 0.4);
         EXPECT_DOUBLE_EQ(BATCH_OVER_SECS.load(), 12.0);
       }},
      {"readable numbers", "HOLD_THRESHOLD=0.25\nBATCH_OVER_SECS= 20 \n",
       [] {
         EXPECT_DOUBLE_EQ(HOLD_THRESHOLD.load(), 0.25);
         EXPECT_DOUBLE_EQ(BATCH_OVER_SECS.load(), 20.0);
       }},
      {"unknown key names", "PTT_KEY=Alt_R\nREAD_KEY=space\n",
       [] {
         EXPECT_EQ(PTT_KEY.load(), Key::alt_r);
         EXPECT_EQ(READ_KEY.load(), Key::cmd_r);
       }},
      {"comments, blank lines and lines without =", "# PTT_KEY=f9\n\nPTT_KEY f10\nREAD_KEY=f9\n",
       [] {
         EXPECT_EQ(PTT_KEY.load(), Key::alt_r);
         EXPECT_EQ(READ_KEY.load(), Key::f9);
       }},
      {"everything after the first = is the value", "TTS_URL=http://x/?a=b # not a comment\n",
       [] { EXPECT_EQ(TTS_URL.get(), "http://x/?a=b # not a comment"); }},
      {"provider unquoted and lower-cased", "PROVIDER=' OpenAI'\nUSER_KEY=k\n",
       [] {
         EXPECT_EQ(PROVIDER.get(), " openai") << "blanks inside the quotes stay";
         EXPECT_EQ(mode_str(), "direkter Key");
       }},
      {"own key", "PROVIDER=\"OpenAI\"\nUSER_KEY=k\n", [] { EXPECT_EQ(mode_str(), "OpenAI (eigener Key)"); }},
      {"own key needs a key", "PROVIDER=gemini\n", [] { EXPECT_EQ(mode_str(), "direkter Key"); }},
      {"token service", "TOKEN_URL=https://t\nAPP_SECRET=s\n", [] { EXPECT_EQ(mode_str(), "Token-Dienst"); }},
      {"talvona pass", "PROVIDER=talvona\nUSER_KEY=p\n",
       [] { EXPECT_EQ(mode_str(), "Talvona Pass (eigener Key)"); }},
      {"key terms", "KEYTERMS= Talvona, ,Kubernetes ,,\n",
       [] {
         EXPECT_EQ(KEYTERMS.get(), (std::vector<std::string>{"Talvona", "Kubernetes"}));
       }},
      {"unknown keys stay in the table", "LOG_CONTENT= 1\n",
       [] {
         EXPECT_TRUE(LOG_CONTENT.load());
         EXPECT_EQ(CFG()["LOG_CONTENT"], "1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    load_config();
    c.check();
  }
}

TEST_F(SettingsFile, NumbersReadWithAPointUnderAGermanLocale) {
  fakes::GermanLocale de;
  ASSERT_TRUE(de.ok());
  write("HOLD_THRESHOLD=0.25\nBATCH_OVER_SECS=7.5\n");
  load_config();
  EXPECT_DOUBLE_EQ(HOLD_THRESHOLD.load(), 0.25);
  EXPECT_DOUBLE_EQ(BATCH_OVER_SECS.load(), 7.5);
}

TEST_F(SettingsFile, ElevenLabsKeyFallsBackToTheEnvironment) {
  ::setenv("ELEVENLABS_API_KEY", "from-env", 1);
  write("ELEVENLABS_API_KEY=\n");
  EXPECT_EQ(load_config()["ELEVENLABS_API_KEY"], "from-env");
  write("ELEVENLABS_API_KEY=\"from-file\"\n");
  EXPECT_EQ(load_config()["ELEVENLABS_API_KEY"], "\"from-file\"");
  EXPECT_EQ(ELEVENLABS_API_KEY.get(), "from-file");
  ::unsetenv("ELEVENLABS_API_KEY");
}

TEST_F(SettingsFile, PersistRewritesEveryEntryAndKeepsTheRest) {
  write("# my settings\r\nPTT_KEY = f8\r\n\r\nLANGUAGE_CODE=de\r\nPTT_KEY=f9\r\nnot an entry");
  _persist_config("PTT_KEY", "f10");
  EXPECT_EQ(read(), "# my settings\nPTT_KEY=f10\n\nLANGUAGE_CODE=de\nPTT_KEY=f10\nnot an entry\n");
  _persist_config("CLEAN", "1");
  EXPECT_EQ(read(), "# my settings\nPTT_KEY=f10\n\nLANGUAGE_CODE=de\nPTT_KEY=f10\nnot an entry\nCLEAN=1\n");
  load_config();
  EXPECT_EQ(PTT_KEY.load(), Key::f10);
  EXPECT_TRUE(CLEAN_ON.load());
}

TEST_F(SettingsFile, PersistCreatesFolderAndFileForTheOwnerOnly) {
  ASSERT_FALSE(fs::exists(path_.parent_path()));
  _persist_config("USER_KEY", "secret");
  EXPECT_EQ(read(), "USER_KEY=secret\n");
  EXPECT_EQ(mode(), 0600u);
  fs::permissions(path_, fs::perms(0644));
  _persist_config("USER_KEY", "other");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(files_in_folder(), 1u) << "no temporary file stays behind";
}

TEST_F(SettingsFile, PersistReplacesTheFileWholeOrNotAtAll) {
  write("LANGUAGE_CODE=de\nUSER_KEY=keep\n");
  // A write that fails half-way (here: the file size limit, as with a full disk) leaves the old file.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_ANY_THROW(_persist_config("KEYTERMS", std::string(200, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read(), "LANGUAGE_CODE=de\nUSER_KEY=keep\n");
  EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(SettingsFile, PersistThroughALinkReplacesItsTargetAndKeepsTheLink) {
  struct Case {
    const char* name;
    bool target_exists;
    bool relative;
  };
  for (Case c : {Case{"link to a file", true, false}, Case{"relative link", true, true},
                 Case{"dangling link", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    const fs::path target = dir_ / "dotfiles" / "talvona" / "config";
    fs::create_directories(target.parent_path());
    fs::create_directories(path_.parent_path());
    if (c.target_exists) std::ofstream(target, std::ios::binary) << "# mine\nCLEAN=0\n";
    fs::create_symlink(c.relative ? fs::path("../dotfiles/talvona/config") : target, path_);

    _persist_config("CLEAN", "1");

    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path_))) << "the link is left in place";
    EXPECT_EQ(fs::read_symlink(path_), c.relative ? fs::path("../dotfiles/talvona/config") : target);
    std::ifstream in(target, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), c.target_exists ? "# mine\nCLEAN=1\n" : "CLEAN=1\n");
    EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0600u);
    // The temporary file was made beside the target and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1);
  }
}

TEST_F(SettingsFile, UnreadableFileIsNeverReplaced) {
  // A folder where the file should be: it exists but cannot be read as a file.
  fs::create_directories(path_);
  fs::create_directories(path_ / "inside");
  EXPECT_ANY_THROW(_persist_config("LANGUAGE_CODE", "fr"));
  EXPECT_TRUE(fs::is_directory(path_ / "inside"));

  // The setter swallows the failure; the live value still changes.
  set_language("fr");
  EXPECT_EQ(LANGUAGE_CODE.get(), "fr");
  set_clean(true);
  EXPECT_TRUE(CLEAN_ON.load());

  // Reading it gives the defaults, with a warning, and nothing crashes.
  log_capture_start();
  load_config();
  EXPECT_EQ(LANGUAGE_CODE.get(), "en");
  auto lines = log_captured();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARNING ", 0), 0u);
}

TEST_F(SettingsFile, BytesThatAreNotUtf8AreKeptOnRewrite) {
  const std::string bad = "TTS_VOICE=\xff\xfe voice\n";
  write("LANGUAGE_CODE=it\n" + bad + "# caf\xe9\n");
  log_capture_start();
  load_config();
  EXPECT_EQ(LANGUAGE_CODE.get(), "it");
  EXPECT_EQ(TTS_VOICE.get(), "") << "the unreadable line keeps its default";
  ASSERT_EQ(log_captured().size(), 1u);
  _persist_config("LANGUAGE_CODE", "es");
  EXPECT_EQ(read(), "LANGUAGE_CODE=es\n" + bad + "# caf\xe9\n");
}

TEST_F(SettingsFile, SettersChangeTheLiveValueAndTheFile) {
  set_language("");
  set_clean(true);
  set_auto_enter(true);
  set_provider("  Gemini ");
  set_user_key("  k-1  ");
  set_auto_read(true);
  set_auto_read_desktop(false);
  EXPECT_EQ(LANGUAGE_CODE.get(), "");
  EXPECT_EQ(PROVIDER.get(), "gemini");
  EXPECT_EQ(USER_KEY.get(), "k-1");
  EXPECT_EQ(read(),
            "LANGUAGE_CODE=\nCLEAN=1\nAUTO_ENTER=1\nPROVIDER=gemini\nUSER_KEY=k-1\nAUTO_READ=1\nAUTO_READ_"
            "DESKTOP=0\n");
  load_config();
  EXPECT_EQ(LANGUAGE_CODE.get(), "");
  EXPECT_TRUE(CLEAN_ON.load());
  EXPECT_TRUE(AUTO_ENTER.load());
  EXPECT_EQ(mode_str(), "Google Gemini (eigener Key)");
}

TEST(Unquote, StripsBlanksThenDoubleThenSingleQuotes) {
  EXPECT_EQ(unquote("  \"abc\"  "), "abc");
  EXPECT_EQ(unquote("'abc'"), "abc");
  EXPECT_EQ(unquote("\"'abc'\""), "abc");
  EXPECT_EQ(unquote("'\"abc\"'"), "\"abc\"");
  EXPECT_EQ(unquote("\"\"\""), "");
  EXPECT_EQ(unquote("a\"b"), "a\"b");
}

}  // namespace
