// The realtime link: its address, its messages, the receiving task and the WebSocket against a
// loopback server.
#include "core/realtime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/error.h"
#include "session/ws_server.h"

namespace {

using namespace dictate_rt;
namespace asio = boost::asio;
using json = nlohmann::ordered_json;

const std::string kBase =
    "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual";

TEST(RealtimeUrl, QueryOrderAndFormEncoding) {
  struct Case {
    const char* name;
    std::string origin, lang;
    std::vector<std::string> terms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no language, no terms", "wss://api.example", "", {}, "wss://api.example" + kBase},
      {"language", "wss://api.example", "de", {}, "wss://api.example" + kBase + "&language_code=de"},
      {"two terms, the first of two words",
       "wss://api.example",
       "",
       {"Talvona App", "Morva"},
       "wss://api.example" + kBase + "&keyterms=Talvona+App&keyterms=Morva"},
      {"language before terms, reserved characters",
       "ws://127.0.0.1:9/",
       "fr",
       {"C++ & Co/ä", "a=b?"},
       "ws://127.0.0.1:9" + kBase + "&language_code=fr&keyterms=C%2B%2B+%26+Co%2F%C3%A4&keyterms=a%3Db%3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_url(c.origin, c.lang, c.terms), c.want);
  }
}

TEST(RealtimeUrl, LiveSettingsAndOriginOverride) {
  ::setenv("TALVONA_ELEVENLABS_WS_ORIGIN", "ws://127.0.0.1:1234", 1);
  LANGUAGE_CODE.set("");
  KEYTERMS.set({"Ein Wort", "zwei"});
  EXPECT_EQ(build_url(), "ws://127.0.0.1:1234" + kBase + "&keyterms=Ein+Wort&keyterms=zwei");
  LANGUAGE_CODE.set("en");
  KEYTERMS.set({});
  ::unsetenv("TALVONA_ELEVENLABS_WS_ORIGIN");
}

TEST(RealtimeMessage, ChunkMembersInOrder) {
  EXPECT_EQ(chunk_message(std::string("\x00\x01\x02\xff", 4), false),
            R"({"message_type":"input_audio_chunk","audio_base_64":"AAEC/w==","commit":false})");
  EXPECT_EQ(chunk_message("", true),
            R"({"message_type":"input_audio_chunk","audio_base_64":"","commit":true})");
}

// ---- receiving: one message at a time -----------------------------------------------------------

struct ApplyCase {
  const char* name;
  std::vector<std::string> messages;
  bool goes_on;  // after the last message
  std::optional<std::string> text;
  json err;
  std::string partial;
  bool started, committed;
};

TEST(RealtimeReceive, MessagesFillTheRecord) {
  const json err_msg = {{"message_type", "quota_exceeded"}, {"error", "no minutes left"}};
  const std::vector<ApplyCase> cases = {
      {"session started",
       {R"({"message_type":"session_started","session_id":"s"})"},
       true,
       {},
       nullptr,
       "",
       true,
       false},
      {"partial kept, empty partial leaves it",
       {R"({"message_type":"partial_transcript","text":"hallo"})",
        R"({"message_type":"partial_transcript","text":""})", R"({"message_type":"partial_transcript"})"},
       true,
       {},
       nullptr,
       "hallo",
       false,
       false},
      {"committed ends the task",
       {R"({"message_type":"committed_transcript","text":"Hallo Welt"})"},
       false,
       "Hallo Welt",
       nullptr,
       "",
       false,
       true},
      {"committed with further letters counts",
       {R"({"message_type":"committed_transcript_with_timestamps","text":"mit Zeit"})"},
       false,
       "mit Zeit",
       nullptr,
       "",
       false,
       true},
      {"committed without text",
       {R"({"message_type":"committed_transcript"})"},
       false,
       "",
       nullptr,
       "",
       false,
       true},
      {"error message kept whole", {err_msg.dump()}, false, {}, err_msg, "", false, true},
      {"unknown types ignored",
       {R"({"message_type":"session_info"})", R"({"no_type":1})", R"({"message_type":"committed"})"},
       true,
       {},
       nullptr,
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    RtState st(ioc.get_executor());
    bool goes_on = true;
    ::testing::internal::CaptureStdout();
    for (const auto& m : c.messages) goes_on = _rt_apply(st, m);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(goes_on, c.goes_on);
    EXPECT_EQ(st.text, c.text);
    EXPECT_EQ(st.err, c.err);
    EXPECT_EQ(st.partial, c.partial);
    EXPECT_EQ(st.started.is_set(), c.started);
    EXPECT_EQ(st.committed.is_set(), c.committed);
  }
  for (const char* e : {"error", "auth_error", "quota_exceeded", "rate_limited", "queue_overflow"}) {
    asio::io_context ioc;
    RtState st(ioc.get_executor());
    json m = {{"message_type", e}, {"message", "x"}};
    EXPECT_FALSE(_rt_apply(st, m.dump())) << e;
    EXPECT_EQ(st.err, m) << e;
    EXPECT_TRUE(st.committed.is_set()) << e;
  }
}

TEST(RealtimeReceive, PartialLineIsCutAndPaddedByCharacters) {
  asio::io_context ioc;
  RtState st(ioc.get_executor());
  std::string long_text;
  for (int i = 0; i < 80; ++i) long_text += "ä";
  ::testing::internal::CaptureStdout();
  _rt_apply(st, json{{"message_type", "partial_transcript"}, {"text", "Grüß 👋"}}.dump());
  _rt_apply(st, json{{"message_type", "partial_transcript"}, {"text", long_text}}.dump());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string want = "\r🟢 Grüß 👋" + std::string(74 - 6, ' ');
  std::string cut;
  for (int i = 0; i < 72; ++i) cut += "ä";
  want += "\r🟢 " + cut + "  ";
  EXPECT_EQ(out, want);
  EXPECT_EQ(st.partial, long_text);  // the record keeps the whole text
}

TEST(RealtimeReceive, NotJsonIsAFailure) {
  asio::io_context ioc;
  RtState st(ioc.get_executor());
  EXPECT_ANY_THROW(_rt_apply(st, "not json"));
  EXPECT_ANY_THROW(_rt_apply(st, "[1,2]"));
}

TEST(RealtimeText, CharactersNotBytes) {
  EXPECT_EQ(_first_chars("äöü€x", 4), "äöü€");
  EXPECT_EQ(_char_len("äöü€x👋"), 6u);
  EXPECT_EQ(_first_chars("ab", 10), "ab");
}

TEST(OneShotEvent, WaitEndsWhenSetOrAtItsLimit) {
  asio::io_context ioc;
  OneShot ev(ioc.get_executor());
  auto waited = [&](Secs limit) {
    auto f = asio::co_spawn(ioc, ev.wait(limit), asio::use_future);
    ioc.restart();
    ioc.run();
    return f.get();
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waited(Secs(0.05)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

  asio::steady_timer later(ioc, std::chrono::milliseconds(20));
  later.async_wait([&](auto) { ev.set(); });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(waited(Secs(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(waited(Secs(0)));  // stays set
}

// ---- the WebSocket against a loopback server ----------------------------------------------------

class RealtimeLink : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    ioc.restart();
    ioc.run();
    return f.get();
  }
  std::string url(const std::string& query = "?x=1") {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/speech-to-text/realtime" + query;
  }
  // Connects, runs the receiving task and sends the chunks; returns the record once the task ended
  // (or 2 s passed) and the link was closed.
  std::shared_ptr<RtState> dictate(const std::vector<std::string>& chunks) {
    auto st = std::make_shared<RtState>(ioc.get_executor());
    run([&]() -> asio::awaitable<void> {
      auto link = co_await rt_connect(url(), Secs(2));
      asio::co_spawn(ioc, receiver(link, st), asio::detached);
      co_await st->started.wait(Secs(2));
      for (std::size_t i = 0; i < chunks.size(); ++i)
        co_await rt_send(link, chunk_message(chunks[i], i + 1 == chunks.size()));
      co_await st->committed.wait(Secs(2));
      st->stop = true;
      co_await rt_close(link);
    }());
    return st;
  }

  asio::io_context ioc;
  testws::Server server;
};

TEST_F(RealtimeLink, StreamsChunksAndReceivesTheTranscript) {
  server.set_script([](testws::Conn& c) {
    c.send(R"({"message_type":"session_started"})");
    while (auto m = c.read()) {
      auto j = json::parse(*m);
      c.send(json{{"message_type", "partial_transcript"}, {"text", "teil"}}.dump());
      if (j["commit"] == true) {
        c.send(R"({"message_type":"committed_transcript","text":"  fertig  "})");
        break;
      }
    }
  });
  ::testing::internal::CaptureStdout();
  auto st = dictate({"aaa", "bbb", "ccc"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(st->text, std::optional<std::string>("  fertig  "));
  EXPECT_EQ(st->partial, "teil");
  EXPECT_TRUE(st->err.is_null());

  ASSERT_TRUE(server.wait_done(3));
  auto recs = server.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "/v1/speech-to-text/realtime?x=1");
  EXPECT_TRUE(recs[0].client_closed);
  ASSERT_EQ(recs[0].messages.size(), 3u);
  EXPECT_EQ(recs[0].messages[0], chunk_message("aaa", false));
  EXPECT_EQ(recs[0].messages[1], chunk_message("bbb", false));
  EXPECT_EQ(recs[0].messages[2], chunk_message("ccc", true));
}

TEST_F(RealtimeLink, EndsOfTheReceivingTask) {
  struct Case {
    const char* name;
    testws::Server::Script script;
    bool committed;
    std::string recv_prefix;  // "" : no failure record
  };
  const std::vector<Case> cases = {
      {"normal close without a transcript",
       [](testws::Conn& c) {
         c.send(R"({"message_type":"session_started"})");
         c.close();
       },
       false, ""},
      {"link broken",
       [](testws::Conn& c) {
         c.send(R"({"message_type":"session_started"})");
         c.drop();
       },
       true, "ConnectionClosedError: "},
      {"not JSON",
       [](testws::Conn& c) {
         c.send(R"({"message_type":"session_started"})");
         c.send("<html>");
       },
       true, "JSONDecodeError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script(c.script);
    auto st = dictate({});
    EXPECT_EQ(st->committed.is_set(), c.committed);
    EXPECT_FALSE(st->text.has_value());
    if (c.recv_prefix.empty()) {
      EXPECT_TRUE(st->err.is_null()) << st->err.dump();
    } else {
      ASSERT_TRUE(st->err.is_object()) << st->err.dump();
      ASSERT_EQ(st->err.size(), 1u);
      std::string recv = st->err.value("recv", "");
      EXPECT_EQ(recv.rfind(c.recv_prefix, 0), 0u) << recv;
      EXPECT_LE(_char_len(recv), c.recv_prefix.size() + 120);
    }
  }
}

TEST_F(RealtimeLink, ConnectFailuresCarryTheirKind) {
  // A listener that accepts and never answers.
  asio::io_context silent_ioc;
  asio::ip::tcp::acceptor silent(silent_ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const int silent_port = silent.local_endpoint().port();
  // A port with nobody behind it.
  int closed_port;
  {
    asio::ip::tcp::acceptor a(silent_ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // An HTTP server that knows no WebSocket.
  httplib::Server http;
  const int http_port = http.bind_to_any_port("127.0.0.1");
  std::thread http_thread([&] { http.listen_after_bind(); });
  struct Case {
    const char* name;
    std::string url;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"no answer within the limit", "ws://127.0.0.1:" + std::to_string(silent_port) + "/x", "Timeout"},
      {"refused", "ws://127.0.0.1:" + std::to_string(closed_port) + "/x", "ConnectionError"},
      {"not a WebSocket address", "https://example.invalid/x", "InvalidURL"},
      {"TLS to a plain server", "wss://127.0.0.1:" + std::to_string(server.port()) + "/x", "TLSError"},
      {"upgrade refused", "ws://127.0.0.1:" + std::to_string(http_port) + "/x", "InvalidStatus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    try {
      run(rt_connect(c.url, Secs(0.3)));
      ADD_FAILURE() << "connected";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  http.stop();
  http_thread.join();
}

TEST_F(RealtimeLink, SendThatCannotGoOutFailsWithinItsLimit) {
  // The server never reads, so the socket buffers fill up and a send blocks.
  server.set_script([](testws::Conn& c) {
    c.send(R"({"message_type":"session_started"})");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    c.drop();
  });
  std::string kind;
  int sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    auto link = co_await rt_connect(url(), Secs(2));
    const std::string big(4 << 20, 'x');
    try {
      for (; sent < 64; ++sent) co_await rt_send(link, big, Secs(0.2));
    } catch (const platform::Error& e) {
      kind = e.kind();
    }
    co_await rt_close(link, Secs(0.2));
  }());
  EXPECT_EQ(kind, "Timeout");
  EXPECT_LT(sent, 64);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
