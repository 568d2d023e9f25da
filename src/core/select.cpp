// Select's loop: check, subscribe, check again (so that no notification is lost between the
// check and the sleep), sleep until notified or the nearest timer, unsubscribe, repeat.
#include "core/select.h"

namespace qd::core {

std::optional<size_t> TrySelect(std::initializer_list<SelectCase*> cases) {
  size_t i = 0;
  for (SelectCase* c : cases) {
    if (c->TryComplete()) return i;
    ++i;
  }
  return std::nullopt;
}

size_t Select(std::initializer_list<SelectCase*> cases) {
  if (auto i = TrySelect(cases)) return *i;
  std::optional<TimePoint> wake;
  for (SelectCase* c : cases) {
    if (auto t = c->ReadyAt(); t && (!wake || *t < *wake)) wake = t;
  }
  Waiter w;
  for (SelectCase* c : cases) c->Subscribe(&w);
  std::optional<size_t> done;
  for (;;) {
    done = TrySelect(cases);
    if (done) break;
    w.Wait(wake);
  }
  for (SelectCase* c : cases) c->Unsubscribe(&w);
  return *done;
}

}  // namespace qd::core
