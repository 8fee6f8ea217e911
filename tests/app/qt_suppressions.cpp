// Sanitizer suppressions for the tests that run Qt, built into them so that no environment is
// needed. Qt, GLib and libdbus are not built with the sanitizers: Qt's own threads (the D-Bus
// connection that the tray icon asks about a notifier host) synchronise in code that ThreadSanitizer
// cannot see, and libdbus keeps an allocation for the process's lifetime.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n"
         "race:libQt6DBus.so\n"
         "race:libQt6XcbQpa.so\n"
         "race:libglib-2.0.so\n"
         "race:libdbus-1.so\n"
         "called_from_lib:libglib-2.0.so\n";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}
