// Every reader of a reply from a remote service takes any text: the transcription and clean-up
// replies, the status reply's unread count, the version text, the realtime messages, and the
// realtime address built from the language and key terms. The first byte picks the reader.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/realtime.h"
#include "platform/error.h"
#include "providers/reply.h"
#include "service/status.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The realtime reader prints the partial transcript on the console.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      try {
        (void)providers::_reply_text(text);
      } catch (const platform::Error&) {
        // not JSON, not an object, a text that is not text: the callers report these
      }
      break;
    case 1: {
      auto v = nlohmann::json::parse(text, nullptr, false);
      if (!v.is_discarded() && v.is_object() && v.contains("contact_unread"))
        (void)device::_unread_count(v["contact_unread"]);
      break;
    }
    case 2:
      (void)updater::_vtuple(text);  // never fails
      break;
    case 3: {
      boost::asio::io_context io;
      dictate_rt::RtState st(io.get_executor());
      try {
        dictate_rt::_rt_apply(st, text);
      } catch (const std::exception&) {
        // the receiving task ends the link on any of these, as on a receive failure
      }
      break;
    }
    case 4: {
      // Language code, then key terms, separated by line feeds.
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n')
          parts.push_back(text.substr(start, i - start)), start = i + 1;
      const std::string lang = parts.front();
      parts.erase(parts.begin());
      const std::string url = dictate_rt::build_url("wss://api.example.org", lang, parts);
      // Whatever the settings hold, the address stays one address (no blanks, controls or fragments)
      // and each value stays one query value.
      std::size_t pairs = 1;
      for (unsigned char c : url) {
        if (c <= ' ' || c >= 0x7f || c == '#') std::abort();
        pairs += c == '&';
      }
      if (pairs != 3 + (lang.empty() ? 0 : 1) + parts.size()) std::abort();
      break;
    }
  }
  return 0;
}
