#include "app/autostart.h"

#include <cstdlib>
#include <system_error>

#include "platform/atomic_file.h"

namespace dictate_app {

std::filesystem::path autostart_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "") / ".config";
  }
  return base / "autostart" / "talvona.desktop";
}

std::string desktop_exec_argument(const std::string& exe) {
  // Reserved characters of the Exec key make quoting necessary; inside quotes ", `, $ and \ take a
  // backslash. The key's value is a string too, whose own escape doubles every backslash.
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg = exe;
  if (exe.find_first_of(reserved) != std::string::npos) {
    arg = "\"";
    for (char c : exe) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  }
  std::string value;
  for (char c : arg) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else
      value += c;
  }
  // A literal percent sign is written twice: a single one starts a field code.
  std::string out;
  for (char c : value) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string autostart_entry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Talvona\n"
         "Comment=Push-to-talk dictation\n"
         "Exec=" +
         desktop_exec_argument(exe) +
         "\n"
         "Icon=talvona\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void set_autostart(bool on, const std::string& exe) {
  const auto file = autostart_file();
  if (on) {
    std::filesystem::create_directories(file.parent_path());
    platform::replace_file(file, autostart_entry(exe), 0644);
  } else {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) throw std::system_error(ec, "remove " + file.string());
  }
}

}  // namespace dictate_app
