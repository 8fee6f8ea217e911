// Reading the providers' replies.
#pragma once

#include <string>

namespace providers {

// The member "text" of a reply object, trimmed; empty when missing or null. Throws platform::Error
// when the body is not a JSON object or "text" is not text.
std::string _reply_text(const std::string& body);

}  // namespace providers
