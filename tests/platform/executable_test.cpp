#include "platform/executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Run as a child through a symbolic link: prints what the child sees as its own executable.
TEST(executable, PrintForParent) {
  if (!std::getenv("TALVONA_PRINT_EXECUTABLE")) GTEST_SKIP() << "helper for the test below";
  std::cout << "EXE=" << platform::executable_path() << "\n";
}

TEST(executable, StartedThroughASymbolicLinkReportsTheRealFile) {
  const fs::path self = platform::executable_path();
  ASSERT_TRUE(self.is_absolute()) << self;
  ASSERT_TRUE(fs::is_regular_file(self)) << self;
  EXPECT_EQ(self.filename(), "executable_test");

  const fs::path dir = fs::temp_directory_path() / ("talvona-exe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path link = dir / "Talvona";
  fs::create_symlink(self, link);
  platform::RunOptions opts;
  opts.env_extra = {{"TALVONA_PRINT_EXECUTABLE", "1"}};
  const auto r = platform::run({link.string(), "--gtest_filter=executable.PrintForParent"}, opts);
  fs::remove_all(dir);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("EXE=" + self.string() + "\n"), std::string::npos) << r.out;
}

}  // namespace
