// Addresses of the service back end and of the outside speech services, built in this one place.
//
// Each origin is a build setting (CMake cache variable of the same name) that an environment
// variable of that name replaces at run time when it is set and not empty:
//   TALVONA_SERVICE_ORIGIN, TALVONA_ELEVENLABS_ORIGIN, TALVONA_ELEVENLABS_WS_ORIGIN,
//   TALVONA_OPENAI_ORIGIN, TALVONA_GEMINI_ORIGIN.
// TALVONA_TOKEN_URL is a whole URL, empty as shipped; a set environment variable replaces it, also
// when empty. Values are read on every call, so a test can point them at a loopback server.
#pragma once

#include <string>

namespace device {

// Origins (scheme and host, no trailing slash).
std::string service_origin();
std::string OPENAI_ORIGIN();
std::string GEMINI_ORIGIN();
std::string ELEVENLABS_ORIGIN();
std::string ELEVENLABS_WS_ORIGIN();

// Endpoints of the service back end.
std::string STATUS_URL();         // POST, device header
std::string CONTACT_URL();        // GET thread / POST message, device header
std::string TALVONA_STT_URL();    // POST audio, device header
std::string TALVONA_CLEAN_URL();  // POST {"text"}, device header
std::string VERSION_URL();        // GET, no device header
std::string FALLBACK_DMG();       // disk image, opened in the browser
std::string TALVONA_TOKEN_URL();  // POST, device header; empty: realtime off

}  // namespace device
