// The cached server status and the support chat client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace device {

// The program's own version.
inline constexpr char APP_VERSION[] = "1.0.5";

// The server status: the last JSON object the status endpoint returned, starting as an empty
// object. It is replaced whole and never changed in place, so any thread may read it at any time.
// (Not named STATUS: the resolver headers define that name as a macro.)
using ServerStatus = std::shared_ptr<const nlohmann::json>;
ServerStatus server_status();

// Sends one status request (device header, no body) and returns the server status afterwards: the
// new object, or the unchanged old one when the call failed or the reply was not a JSON object.
// Blocks for up to the status time-out; never call it on the main thread.
ServerStatus refresh_status();

// Starts, once per process, a detached thread that calls refresh_status() and then sleeps
// `interval`, for ever. Later calls, with any interval, do nothing.
void start_poller(std::chrono::milliseconds interval = std::chrono::seconds(60));

// The number of unread support replies in the server status; 0 when none is known.
std::int64_t contact_unread();

// The support thread: a JSON array of messages ({"sender", "body"}), passed on as received. Empty
// on any failure. Blocks for up to the contact time-out.
nlohmann::json contact_thread();

// What became of one support message.
struct ContactDelivery {
  // True only when the service answered 200 with a JSON object: the message arrived. False on a
  // transport failure, another status or an unreadable reply: the message is lost.
  bool delivered = false;
  // The support thread of the reply (empty when it had none, or on failure).
  nlohmann::json thread = nlohmann::json::array();
};

// Sends one support message and tells whether it arrived. Blocks for up to the contact time-out.
ContactDelivery contact_deliver(const std::string& message);
// Sends one support message and returns the updated thread; empty on any failure, which makes a
// lost message look like one that arrived with no thread: callers that must tell the two apart
// use contact_deliver().
nlohmann::json contact_send(const std::string& message);

// Internals, open for tests.
// "contact_unread" turned into a whole number: numbers cut toward zero, true 1, a text holding a
// whole decimal number (blanks around it allowed) that number; anything else 0.
std::int64_t _unread_count(const nlohmann::json& value);
// Time-outs of the status call (10 s) and of the contact calls (12 s).
void _set_timeouts(std::chrono::milliseconds status, std::chrono::milliseconds contact);

}  // namespace device
