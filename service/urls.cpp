#include "service/urls.h"

#include <cstdlib>

#ifndef TALVONA_SERVICE_ORIGIN_DEFAULT
#error "the build passes the service origins as compile definitions"
#endif

namespace device {

namespace {

std::string origin(const char* env_name, const char* build_value) {
  const char* env = std::getenv(env_name);
  std::string v = (env && *env) ? env : build_value;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

std::string service_origin() {
  return origin("TALVONA_SERVICE_ORIGIN", TALVONA_SERVICE_ORIGIN_DEFAULT);
}
std::string OPENAI_ORIGIN() {
  return origin("TALVONA_OPENAI_ORIGIN", TALVONA_OPENAI_ORIGIN_DEFAULT);
}
std::string GEMINI_ORIGIN() {
  return origin("TALVONA_GEMINI_ORIGIN", TALVONA_GEMINI_ORIGIN_DEFAULT);
}
std::string ELEVENLABS_ORIGIN() {
  return origin("TALVONA_ELEVENLABS_ORIGIN", TALVONA_ELEVENLABS_ORIGIN_DEFAULT);
}
std::string ELEVENLABS_WS_ORIGIN() {
  return origin("TALVONA_ELEVENLABS_WS_ORIGIN", TALVONA_ELEVENLABS_WS_ORIGIN_DEFAULT);
}

std::string STATUS_URL() {
  return service_origin() + "/api_talvona_status.php";
}
std::string CONTACT_URL() {
  return service_origin() + "/api_talvona_contact.php";
}
std::string TALVONA_STT_URL() {
  return service_origin() + "/api_talvona_stt.php";
}
std::string TALVONA_CLEAN_URL() {
  return service_origin() + "/api_talvona_clean.php";
}
std::string VERSION_URL() {
  return service_origin() + "/api_talvona_version.php";
}
std::string FALLBACK_DMG() {
  return service_origin() + "/Talvona.dmg";
}

std::string TALVONA_TOKEN_URL() {
  const char* env = std::getenv("TALVONA_TOKEN_URL");
  return env ? std::string(env) : std::string(TALVONA_TOKEN_URL_DEFAULT);
}

}  // namespace device
