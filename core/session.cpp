// Placeholder dictation until the full session lands: it consumes the queue up to the end marker,
// closes the microphone, goes back to idle and frees the worker for the next dictation.
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/worker.h"
#include "core/worker_loop.h"

namespace dictate_rt {

boost::asio::awaitable<void> run_session() {
  try {
    AudioQueue* q = AUDIO_Q.load();
    for (;;) {
      AudioItem item = co_await q->get();
      if (item.commit) break;
    }
  } catch (...) {
  }
  close_stream();
  _status("idle");
  _processing = false;
  log_info("session end");
}

}  // namespace dictate_rt
