/*
 * Tells the service manager whether the node is up and still turning. The claim loop and the web
 * server leave beats in two Liveness records; a detached thread in Run judges them through Healthy
 * and pings only if both pass. Start must set the notifier and the interval before that thread
 * exists, since it reads them without a lock. mu_ guards the web state and the last status text,
 * while each Liveness has its own lock.
 */
#include "node/watchdog.h"

#include <algorithm>

#include "lib/base/utf8.h"
#include "lib/log/log.h"

namespace node {

void Liveness::Beat(WatchClock::time_point now) {
  std::lock_guard lock(mu_);
  last_ = now;
}

void Liveness::Pausing(bool pausing, WatchClock::time_point now) {
  std::lock_guard lock(mu_);
  pausing_ = pausing;
  // Stamped at both ends of a pause, so the allowance counts from the pause's end; otherwise an
  // hour's wait would look like an hour without progress.
  last_ = now;
}

bool Liveness::Alive(WatchClock::time_point now, WatchClock::duration allowance) const {
  std::lock_guard lock(mu_);
  return pausing_ || now - last_ <= allowance;
}

// Half the interval, but at least 15 seconds so that one full claim call fits: 60 s gives 30 s, 20
// s gives 15 s.
WatchClock::duration Watchdog::LoopAllowance(std::chrono::microseconds interval) {
  return std::max<WatchClock::duration>(interval / 2, std::chrono::seconds(15));
}

WatchClock::duration Watchdog::WebAllowance(std::chrono::microseconds interval) {
  return std::max<WatchClock::duration>(interval / 2, std::chrono::seconds(5));
}

// A 2 s interval gives 500 ms and a 30 s one the cap of 1 s, well inside the 5 s minimum of
// WebAllowance.
std::chrono::milliseconds Watchdog::WebBeatPeriod(std::chrono::microseconds interval) {
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(interval / 4),
                    std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

void Watchdog::WebListening() {
  // Beats before the state changes, because Healthy starts judging this record at kListening and
  // the beat from Start may be old by then.
  web.Beat(WatchClock::now());
  std::lock_guard lock(mu_);
  web_state_ = Web::kListening;
  changed_.notify_all();
}

void Watchdog::WebGone() {
  std::lock_guard lock(mu_);
  web_state_ = Web::kGone;
  changed_.notify_all();
}

bool Watchdog::Healthy(WatchClock::time_point now) const {
  if (!loop.Alive(now, LoopAllowance(interval_))) return false;
  Web state;
  {
    std::lock_guard lock(mu_);
    state = web_state_;
  }
  return state != Web::kListening || web.Alive(now, WebAllowance(interval_));
}

void Watchdog::Status(const std::string& text) {
  {
    // The lock covers only the comparison and the update; the send happens after its release.
    std::lock_guard lock(mu_);
    if (text == last_status_) return;
    last_status_ = text;
  }
  (void)notifier_.Send("STATUS=" + sdnotify::StatusLine(text));
}

void Watchdog::Start(sdnotify::Notifier notifier, std::chrono::microseconds interval) {
  if (!notifier.Enabled()) return;
  notifier_ = std::move(notifier);
  interval_ = interval;
  const auto now = WatchClock::now();
  loop.Beat(now);
  web.Beat(now);
  std::thread([this] { Run(); }).detach();
}

void Watchdog::Run() {
  bool ready = false;
  auto next_ping = WatchClock::now();
  for (;;) {
    const auto now = WatchClock::now();
    if (!ready) {
      bool up;
      {
        std::lock_guard lock(mu_);
        up = web_state_ != Web::kStarting;
      }
      // A datagram the manager could not take yet is sent again shortly.
      if (up) ready = !notifier_.Send("READY=1");
    }
    if (interval_.count() > 0 && now >= next_ping) {
      if (Healthy(now)) (void)notifier_.Send("WATCHDOG=1");
      // Moves on even when the ping was withheld, so an unhealthy node is judged again half an
      // interval later.
      next_ping = now + interval_ / 2;
    }
    auto until = interval_.count() > 0 ? next_ping : now + std::chrono::hours(1);
    if (!ready) until = std::min(until, now + std::chrono::seconds(1));
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, until, [&] { return !ready && web_state_ != Web::kStarting; });
  }
}

std::string StatusText(const HealthSnapshot& h, int64_t now) {
  // The validator's text, short and escaped as in the log: the manager
  // shows it on a terminal, where ESC or BEL would act, and a cut must not
  // leave half a character.
  constexpr std::size_t kShown = 100;
  std::string error(base::CutUTF8(h.lastError, kShown));
  if (error.size() < h.lastError.size()) error += "...";
  // Escaping follows the cut, so no escape sequence is split; the result may exceed kShown.
  error = logging::Escape(error);
  // An attempt already due shows "0s", not a negative wait.
  const std::string in = std::to_string(std::max<int64_t>(h.nextAttempt - now, 0)) + "s";
  switch (h.loopState) {
    case LoopState::kRetrying:
      // Attempts go in rounds of three: one failure gives attempt 2, and so do four.
      return "retrying, attempt " + std::to_string(h.failuresInRow % 3 + 1) + " after: " + error;
    case LoopState::kWaiting:
      return "waiting " + in + " for the next claim";
    case LoopState::kBackingOff:
      return "backing off " + in + " after " + std::to_string(h.failuresInRow) + " failures in a row: " + error;
    case LoopState::kStarting:
    case LoopState::kClaiming:
      break;
  }
  return std::string(StateText(h.loopState));
}

}  // namespace node
