#include "app/overlay.h"

#include "app/texts.h"
#include "core/clock.h"
#include "core/worker.h"
#include "overlay/hud.h"
#include "platform/overlay_window.h"

namespace dictate_app {
namespace {

class HudOverlay final : public Overlay {
 public:
  HudOverlay() : hud_([] { return platform::make_overlay_window(); }) {}
  bool enabled() const { return hud_.enabled(); }

  // _hud_tick: the status word and its age decide what the pill shows; the patience sentence is
  // looked up only once the service is slow.
  void tick() override {
    try {
      const dictate_rt::Status st = dictate_rt::status();
      hud_.tick_status(st.word, st.since, dictate_rt::now(), [] { return _tr("slow"); });
    } catch (...) {
    }
  }

 private:
  hud::HUD hud_;
};

}  // namespace

std::unique_ptr<Overlay> make_hud_overlay() {
  auto o = std::make_unique<HudOverlay>();
  if (!o->enabled()) return nullptr;
  return o;
}

}  // namespace dictate_app
