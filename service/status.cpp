#include "service/status.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "service/device_id.h"
#include "service/http.h"
#include "service/text.h"
#include "service/urls.h"

namespace device {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Never destroyed: the detached poller may still store into it while the process ends.
std::atomic<ServerStatus>& status_slot() {
  static auto* slot = new std::atomic<ServerStatus>(std::make_shared<const json>(json::object()));
  return *slot;
}

std::atomic<bool> poll_started{false};
std::atomic<milliseconds::rep> status_timeout_ms{10000};
std::atomic<milliseconds::rep> contact_timeout_ms{12000};

Headers device_header() {
  return {{"X-Talvona-Device", device_id()}};
}

// The body of a good reply: status 200 and a JSON object. Nothing otherwise.
std::optional<json> reply_object(const Response& r) {
  if (r.status != 200) return std::nullopt;
  json v = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// The reply's "thread" when it is a non-empty list, else an empty one: the dialog walks it as a list.
json thread_of(const json& reply) {
  const auto it = reply.find("thread");
  if (it == reply.end() || !it->is_array() || it->empty()) return json::array();
  return *it;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t whole_of_double(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

// A whole decimal number with an optional sign and blanks around it, as text.
std::int64_t whole_of_text(std::string_view raw) {
  const std::string s = strip_space(raw);
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (const char c : digits)
    if (c < '0' || c > '9') return 0;
  std::uint64_t magnitude = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)end;
  if (err == std::errc::result_out_of_range) return negative ? kMin : kMax;
  if (negative)
    return magnitude > static_cast<std::uint64_t>(kMax) ? kMin : -static_cast<std::int64_t>(magnitude);
  return magnitude > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(magnitude);
}

}  // namespace

ServerStatus server_status() {
  return status_slot().load();
}

ServerStatus refresh_status() {
  try {
    const Response r =
        http_post(STATUS_URL(), device_header(), std::string(), milliseconds(status_timeout_ms.load()));
    if (auto obj = reply_object(r)) status_slot().store(std::make_shared<const json>(std::move(*obj)));
  } catch (...) {
    // A failed request keeps the last good status.
  }
  return server_status();
}

void start_poller(milliseconds interval) {
  if (poll_started.exchange(true)) return;
  try {
    std::thread([interval] {
      for (;;) {
        refresh_status();
        std::this_thread::sleep_for(interval);
      }
    }).detach();
  } catch (...) {
    poll_started = false;  // no thread could be started; a later call may try again
  }
}

std::int64_t _unread_count(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float:
      return whole_of_double(value.get<double>());
    case json::value_t::string:
      return whole_of_text(value.get_ref<const std::string&>());
    default:
      return 0;
  }
}

std::int64_t contact_unread() {
  const ServerStatus status = server_status();
  const auto it = status->find("contact_unread");
  return it == status->end() ? 0 : _unread_count(*it);
}

json contact_thread() {
  try {
    const Response r = http_get(CONTACT_URL(), device_header(), milliseconds(contact_timeout_ms.load()));
    if (auto obj = reply_object(r)) return thread_of(*obj);
  } catch (...) {
    // No thread to show.
  }
  return json::array();
}

ContactDelivery contact_deliver(const std::string& message) {
  try {
    json body = json::object();
    body["message"] = message;
    const Response r = http_post_json(CONTACT_URL(), device_header(),
                                      body.dump(-1, ' ', false, json::error_handler_t::replace),
                                      milliseconds(contact_timeout_ms.load()));
    if (auto obj = reply_object(r)) return {true, thread_of(*obj)};
  } catch (...) {
    // The message did not arrive.
  }
  return {};
}

json contact_send(const std::string& message) {
  return contact_deliver(message).thread;
}

void _set_timeouts(milliseconds status, milliseconds contact) {
  status_timeout_ms = status.count();
  contact_timeout_ms = contact.count();
}

}  // namespace device
