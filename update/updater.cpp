#include "update/updater.h"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "service/http.h"
#include "service/urls.h"

namespace updater {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds CHECK_TIMEOUT{8000};

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One part of a version: a whole decimal number, optionally signed, blanks around it allowed.
std::optional<long long> whole_number(std::string_view part) {
  part = trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty() || !std::isdigit(static_cast<unsigned char>(part.front()))) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // Trailing letters ("6-beta") and numbers beyond 64 bits are no version.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return negative ? -n : n;
}

// A reply member as text: nothing, null, false, zero and "" are empty; a number is its decimal text.
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "";
  if (it->is_number()) {
    if (*it == 0) return {};
    return it->dump();
  }
  if (it->empty()) return {};
  return it->dump();
}

}  // namespace

std::string VERSION_URL() {
  return device::VERSION_URL();
}

std::string FALLBACK_DMG() {
  return device::FALLBACK_DMG();
}

VersionTuple _vtuple(const std::string& v) {
  std::string_view s = trim(v);
  VersionTuple out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto n =
        whole_number(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return {0};
    out.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<Offer> check(const std::string& current) {
  try {
    device::Request req;
    req.url = VERSION_URL();
    req.timeout = CHECK_TIMEOUT;
    req.follow_redirects = true;
    auto res = device::http_request(req);
    if (res.status != 200) return std::nullopt;
    auto data = json::parse(res.body, nullptr, false);
    if (!data.is_object()) return std::nullopt;
    std::string latest = text_of(data, "version");
    if (latest.empty() || !(_vtuple(latest) > _vtuple(current))) return std::nullopt;
    Offer offer;
    offer.version = latest;
    offer.url = text_of(data, "zip");
    if (offer.url.empty()) offer.url = text_of(data, "dmg");
    offer.notes = text_of(data, "notes");
    offer.linux_url = text_of(data, "linux");
    offer.sha256 = text_of(data, "sha256");
    return offer;
  } catch (...) {
    return std::nullopt;
  }
}

Install install_for(const Offer& offer) {
  Install how;
  how.sha256 = offer.sha256;
#ifndef __APPLE__
  how.fallback = offer.linux_url;
#endif
  return how;
}

}  // namespace updater
