// The real microphone path goes through PortAudio, ALSA and, where a sound server is configured,
// libpulse's own threads. None of them is built with ThreadSanitizer, so their locking is invisible to it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n"
         "race:libasound.so\n"
         "race:libportaudio.so\n"
         "called_from_lib:libpulsecommon\n"
         "called_from_lib:libasound_module_pcm_pulse.so\n";
}
