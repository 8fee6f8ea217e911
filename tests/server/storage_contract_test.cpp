#include "tests/server/storage_contract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace storage_test {
namespace {

using backend::Message;
using backend::Release;
using backend::StorageError;
using backend::ThreadSummary;

const std::string A = "0123456789abcdef0123456789abcdef";
const std::string B = "fedcba9876543210fedcba9876543210";
const std::string C = "00000000000000000000000000000000";

std::vector<std::string> bodies(const std::vector<Message>& thread) {
  std::vector<std::string> out;
  for (const auto& m : thread) out.push_back(m.body);
  return out;
}

TEST_P(StorageContract, ThreadIsOldestFirstAndKeepsInsertionOrderForEqualTimes) {
  auto s = open();
  s->append_message(A, "user", "second", 200);
  s->append_message(A, "admin", "first", 100);
  s->append_message(B, "user", "other device", 150);
  s->append_message(A, "user", "third", 200);
  s->append_message(A, "user", "between", 150);

  auto thread = s->thread(A, false);
  EXPECT_EQ(bodies(thread), (std::vector<std::string>{"first", "between", "second", "third"}));
  EXPECT_EQ(thread[0].sender, "admin");
  EXPECT_EQ(thread[0].time, 100);
  EXPECT_EQ(thread[3].sender, "user");
  EXPECT_TRUE(s->thread("no such device", true).empty());
}

// Bodies come from users (and the device identity from a header): stored and returned byte for byte.
TEST_P(StorageContract, BodiesAndIdentitiesAreKeptVerbatim) {
  const std::vector<std::string> texts = {
      "'; DROP TABLE messages; --",
      "Robert'); DELETE FROM devices WHERE ('1'='1",
      "Grüße aus Köln 👋 日本語のテキスト",
      "two\nlines\twith tab",
      std::string("nul\0inside", 10),
      "",
      std::string(100000, 'x'),
  };
  auto s = open();
  const std::string odd_device = "x' OR '1'='1";
  for (std::size_t i = 0; i < texts.size(); ++i) s->append_message(odd_device, "user", texts[i], 1000 + i);
  s->append_message(A, "user", "still here", 1);

  EXPECT_EQ(bodies(s->thread(odd_device, true)), texts);
  EXPECT_EQ(bodies(s->thread(A, false)), std::vector<std::string>{"still here"});
  EXPECT_EQ(s->threads().size(), 2u);
}

TEST_P(StorageContract, FetchingMarksOnlyTheRepliesItReturned) {
  auto s = open();
  s->append_message(A, "user", "help", 1);
  s->append_message(A, "admin", "reply 1", 2);
  s->append_message(B, "admin", "to B", 2);
  EXPECT_EQ(s->unread_replies(A), 1);

  // Reading without the mark (the operator's view) changes no count.
  EXPECT_EQ(s->thread(A, false).size(), 2u);
  EXPECT_EQ(s->unread_replies(A), 1);

  EXPECT_EQ(s->thread(A, true).size(), 2u);
  EXPECT_EQ(s->unread_replies(A), 0);
  EXPECT_EQ(s->unread_replies(B), 1) << "another device's replies stay unread";

  s->append_message(A, "admin", "reply 2", 3);
  EXPECT_EQ(s->unread_replies(A), 1) << "a reply after the fetch is unread";
  s->append_message(A, "user", "thanks", 4);
  EXPECT_EQ(s->unread_replies(A), 1) << "user messages are no replies";
  EXPECT_EQ(s->unread_replies(C), 0);
}

TEST_P(StorageContract, AReplyAnswersTheEarlierUserMessages) {
  auto s = open();
  s->append_message(A, "user", "one", 1);
  s->append_message(A, "user", "two", 2);
  ASSERT_EQ(s->threads().at(0).unread_user, 2);

  s->append_message(A, "admin", "answer", 3);
  EXPECT_EQ(s->threads().at(0).unread_user, 0);

  s->append_message(A, "user", "three", 4);
  auto t = s->threads().at(0);
  EXPECT_EQ(t.unread_user, 1);
  EXPECT_EQ(t.messages, 4);
  EXPECT_EQ(t.last_time, 4);
}

TEST_P(StorageContract, ThreadsListUnansweredFirstThenNewest) {
  auto s = open();
  s->touch_device(A, 500);
  s->append_message(A, "user", "answered", 100);
  s->append_message(A, "admin", "done", 300);
  s->append_message(B, "user", "old question", 50);
  s->touch_device(C, 10);
  s->append_message(C, "user", "new question", 200);
  s->touch_device(C, 700);
  s->touch_device("only-seen-device-no-thread", 800);

  auto list = s->threads();
  ASSERT_EQ(list.size(), 3u) << "a device without messages has no thread";
  auto expect = [](const ThreadSummary& t, const std::string& device, std::int64_t unread, std::int64_t n,
                   std::int64_t last, std::int64_t seen) {
    EXPECT_EQ(t.device, device);
    EXPECT_EQ(t.unread_user, unread);
    EXPECT_EQ(t.messages, n);
    EXPECT_EQ(t.last_time, last);
    EXPECT_EQ(t.last_seen, seen);
  };
  expect(list[0], C, 1, 1, 200, 700);
  expect(list[1], B, 1, 1, 50, 0);
  expect(list[2], A, 0, 2, 300, 500);
}

TEST_P(StorageContract, DevicesAreKnownByStatusCallOrThread) {
  auto s = open();
  EXPECT_FALSE(s->has_device(A));
  s->touch_device(A, 1);
  s->append_message(B, "user", "hi", 2);
  EXPECT_TRUE(s->has_device(A));
  EXPECT_TRUE(s->has_device(B));
  EXPECT_FALSE(s->has_device(C));
}

TEST_P(StorageContract, ASenderOtherThanUserOrAdminIsRefused) {
  auto s = open();
  EXPECT_THROW(s->append_message(A, "bot", "hello", 1), StorageError);
  EXPECT_TRUE(s->thread(A, false).empty());
  EXPECT_TRUE(s->threads().empty());
}

TEST_P(StorageContract, ReleaseRoundTripAndReplacement) {
  auto s = open();
  EXPECT_FALSE(s->release().has_value());

  Release first{"1.0.6",
                "https://x.test/a.zip",
                "https://x.test/a.dmg",
                "Fixes; ‘quotes’ and\nlines",
                "https://x.test/a.deb",
                std::string(64, 'a')};
  s->set_release(first);
  auto got = s->release();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, first.version);
  EXPECT_EQ(got->zip, first.zip);
  EXPECT_EQ(got->dmg, first.dmg);
  EXPECT_EQ(got->notes, first.notes);
  EXPECT_EQ(got->linux_url, first.linux_url);
  EXPECT_EQ(got->sha256, first.sha256);

  s->set_release({"1.1.0", "https://x.test/b.zip", "https://x.test/b.dmg", "", "", ""});
  got = s->release();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "1.1.0");
  EXPECT_EQ(got->linux_url, "") << "the new release replaces the old one whole";
  EXPECT_EQ(got->sha256, "");
}

TEST_P(StorageContract, ReopeningKeepsEverything) {
  {
    auto s = open();
    s->touch_device(A, 42);
    s->append_message(A, "user", "kept", 1);
    s->append_message(A, "admin", "also kept", 2);
    s->thread(A, true);
    s->set_release({"2.0", "https://x.test/z", "https://x.test/d", "n", "", ""});
  }
  auto s = open();
  EXPECT_EQ(bodies(s->thread(A, false)), (std::vector<std::string>{"kept", "also kept"}));
  EXPECT_EQ(s->unread_replies(A), 0);
  ASSERT_EQ(s->threads().size(), 1u);
  EXPECT_EQ(s->threads()[0].last_seen, 42);
  ASSERT_TRUE(s->release());
  EXPECT_EQ(s->release()->version, "2.0");
}

TEST_P(StorageContract, TokensAreTakenOnceBeforeTheirExpiry) {
  auto s = open();
  auto other = open();
  s->add_token("d1", A, 160);
  s->add_token("d2", B, 160);
  s->add_token("d3", A, 100);
  EXPECT_EQ(other->take_token("d1", 159), A) << "a token is good on any handle until just before its expiry";
  EXPECT_EQ(s->take_token("d1", 120), std::nullopt) << "and only once";
  EXPECT_EQ(s->take_token("d3", 100), std::nullopt) << "expired at its expiry time";
  EXPECT_EQ(s->take_token("unknown", 0), std::nullopt);
  EXPECT_EQ(s->take_token("d2", 150), B) << "each token keeps its own device";
}

// The hour is a sliding window over the bookings, per device; a refused booking counts nothing.
TEST_P(StorageContract, AudioIsBookedWithinTheHourlyQuota) {
  auto s = open();
  EXPECT_TRUE(s->book_audio(A, 60, 100, 1000));
  EXPECT_TRUE(s->book_audio(A, 40, 100, 1500)) << "exactly the limit is allowed";
  EXPECT_FALSE(s->book_audio(A, 0.5, 100, 2000));
  EXPECT_TRUE(s->book_audio(B, 100, 100, 2000)) << "each device has its own quota";
  EXPECT_FALSE(s->book_audio(A, 61, 100, 4600)) << "the first booking has left the hour, 40 s remain";
  EXPECT_TRUE(s->book_audio(A, 60, 100, 4600));
  EXPECT_FALSE(s->book_audio(A, 1, 100, 4600));
  EXPECT_TRUE(s->book_audio(A, 100, 100, 8200)) << "an hour after the last booking all is free again";
}

// Many takers racing for the same tokens, on two handles: each token goes to exactly one.
TEST_P(StorageContract, ATokenRacedForIsHandedOutOnce) {
  constexpr int N = 100;
  auto a = open();
  auto b = open();
  for (int i = 0; i < N; ++i) a->add_token("t" + std::to_string(i), A, 1000);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto& s = t % 2 ? *a : *b;
      for (int i = 0; i < N; ++i)
        if (s.take_token("t" + std::to_string(i), 10)) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), N);
}

// The server and an admin process on the same store, each with two threads: no write is lost, and
// the device's fetches mark exactly the replies they returned.
TEST_P(StorageContract, TwoHandlesUsedFromSeveralThreadsLoseNothing) {
  constexpr int N = 150;
  auto server = open();
  auto admin = open();
  std::mutex failure_mu;
  std::exception_ptr failure;
  std::atomic<std::int64_t> most_replies_fetched{0};
  std::atomic<bool> stop{false};  // set by the first failure, so that no loop waits for a dead one

  auto guarded = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (...) {
        std::lock_guard lock(failure_mu);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
    };
  };
  std::vector<std::thread> threads;
  // The device: posts a question and fetches its thread, while the replies come in.
  threads.emplace_back(guarded([&] {
    for (int i = 0; i < N && !stop; ++i) {
      server->append_message(A, "user", "q" + std::to_string(i), i);
      auto t = server->thread(A, true);
      auto replies = std::count_if(t.begin(), t.end(), [](const Message& m) { return m.sender == "admin"; });
      most_replies_fetched = std::max<std::int64_t>(most_replies_fetched, replies);
    }
  }));
  // Status calls of another device on the same handle.
  threads.emplace_back(guarded([&] {
    for (int i = 0; i < N && !stop; ++i) {
      server->touch_device(B, i);
      server->unread_replies(B);
    }
  }));
  // The operator: replies and looks at the overview.
  threads.emplace_back(guarded([&] {
    for (int i = 0; i < N && !stop; ++i) {
      admin->append_message(A, "admin", "r" + std::to_string(i), i);
      admin->threads();
    }
  }));
  threads.emplace_back(guarded([&] {
    for (int i = 0; i < N && !stop; ++i) admin->append_message(B, "user", "b" + std::to_string(i), i);
  }));
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);

  auto thread_a = admin->thread(A, false);
  std::set<std::string> seen;
  for (const auto& m : thread_a) seen.insert(m.body);
  EXPECT_EQ(thread_a.size(), 2u * N);
  EXPECT_EQ(seen.size(), 2u * N) << "every message once";
  EXPECT_EQ(server->thread(B, false).size(), std::size_t(N));
  EXPECT_EQ(server->unread_replies(A), N - most_replies_fetched.load())
      << "a reply is marked read only by a fetch that returned it";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StorageContract,
                         testing::Values(StorageBackend{"sqlite",
                                                        [](const std::filesystem::path& scratch) {
                                                          return backend::open_sqlite(scratch / "talvona.db");
                                                        }}),
                         backend_name);

}  // namespace
}  // namespace storage_test
