// The C library's locale as the desktop toolkit leaves it for a German user: a decimal comma.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace fakes {

class GermanLocale {
 public:
  GermanLocale() {
    ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_TRUE(ok_) << "no de_DE.UTF-8 locale: scripts/deps generates it";
    if (ok_) {
      EXPECT_EQ(std::string(std::localeconv()->decimal_point), ",");
    }
  }
  ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace fakes
