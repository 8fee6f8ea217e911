#include "providers/reply.h"

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "service/text.h"

namespace providers {

std::string _reply_text(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) throw platform::Error("JSONDecodeError", "the reply is not JSON");
  if (!j.is_object()) throw platform::Error("ValueError", "the reply is not a JSON object");
  auto it = j.find("text");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw platform::Error("TypeError", "the reply's text is not text");
  return device::strip_space(it->get_ref<const std::string&>());
}

}  // namespace providers
