// The realtime link's plain parts: the token request, the address, the messages both ways.

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/realtime.h"
#include "core/settings.h"
#include "platform/error.h"
#include "service/device_id.h"
#include "service/digest.h"
#include "service/http.h"
#include "service/text.h"
#include "service/urls.h"

namespace dictate_rt {

namespace {

// A character's byte length from its first byte (a stray byte counts as one character).
std::size_t utf8_step(unsigned char c) {
  return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

}  // namespace

std::string _first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i = std::min(s.size(), i + utf8_step(s[i]));
  return std::string(s.substr(0, i));
}

std::size_t _char_len(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += utf8_step(s[i]);
  return count;
}

std::string fetch_talvona_token() {
  try {
    const std::string url = device::TALVONA_TOKEN_URL();
    if (url.empty()) throw platform::Error("InvalidURL", "Invalid URL '': No scheme supplied");
    device::Headers headers;
    headers.emplace_back("X-Talvona-Device", device::device_id());
    auto ms = std::chrono::milliseconds(static_cast<long>(RT_TOKEN_TIMEOUT * 1000));
    device::Response r = device::http_post(url, std::move(headers), "", ms);
    if (r.status != 200) return "";
    auto reply = nlohmann::json::parse(r.body);
    if (!reply.is_object()) throw platform::Error("AttributeError", "token reply is not an object");
    auto it = reply.find("token");
    if (it == reply.end() || it->is_null()) return "";
    return device::strip_space(it->get<std::string>());
  } catch (const nlohmann::json::parse_error& e) {
    log_warning("talvona token: JSONDecodeError: " + _first_chars(e.what(), 80));
  } catch (const nlohmann::json::type_error& e) {
    log_warning("talvona token: TypeError: " + _first_chars(e.what(), 80));
  } catch (const std::exception& e) {
    log_warning("talvona token: " + platform::kind_of(e) + ": " + _first_chars(e.what(), 80));
  }
  return "";
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string build_url(const std::string& origin, const std::string& language,
                      const std::vector<std::string>& keyterms) {
  std::vector<std::pair<std::string, std::string>> q = {
      {"model_id", "scribe_v2_realtime"}, {"audio_format", "pcm_16000"}, {"commit_strategy", "manual"}};
  if (!language.empty()) q.emplace_back("language_code", language);
  for (const auto& k : keyterms) q.emplace_back("keyterms", k);
  std::string url = origin;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/speech-to-text/realtime?";
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i) url += '&';
    url += form_encode(q[i].first) + '=' + form_encode(q[i].second);
  }
  return url;
}

std::string build_url() {
  return build_url(device::ELEVENLABS_WS_ORIGIN(), LANGUAGE_CODE.get(), KEYTERMS.get());
}

std::string chunk_message(std::string_view pcm, bool commit) {
  nlohmann::ordered_json m;
  m["message_type"] = "input_audio_chunk";
  m["audio_base_64"] = device::base64(pcm);
  m["commit"] = commit;
  return m.dump();
}

namespace {

std::string text_member(const nlohmann::ordered_json& m) {
  auto it = m.find("text");
  if (it == m.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

bool _rt_apply(RtState& st, const std::string& message) {
  auto m = nlohmann::ordered_json::parse(message);
  if (!m.is_object()) throw platform::Error("AttributeError", "message is not an object");
  std::string type;
  if (auto it = m.find("message_type"); it != m.end() && it->is_string()) type = it->get<std::string>();
  if (type == "session_started") {
    st.started.set();
    return true;
  }
  if (type == "partial_transcript") {
    std::string t = text_member(m);
    if (!t.empty()) st.partial = t;
    std::string shown = _first_chars(t, 72);
    std::string line = "\r🟢 " + shown;
    line.append(74 - _char_len(shown), ' ');
    console(line);
    return true;
  }
  if (type.rfind("committed_transcript", 0) == 0) {
    if (!st.text) st.text = text_member(m);
    st.committed.set();
    return false;
  }
  if (type == "error" || type == "auth_error" || type == "quota_exceeded" || type == "rate_limited" ||
      type == "queue_overflow") {
    st.err = std::move(m);
    st.committed.set();
    return false;
  }
  return true;
}

}  // namespace dictate_rt
