#include "lib/http/server/connection_set.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace http {

namespace {

// Bytes the socket holds that its peer has not acknowledged; -1 when it
// cannot tell.
int Unacknowledged(boost::asio::ip::tcp::socket& socket) {
  int n = 0;
  if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

}  // namespace

std::list<ConnectionSet::Entry*>& ConnectionSet::ListOf(const Entry& e) {
  switch (e.state) {
    case Entry::State::kWaiting:
      return waiting_;
    case Entry::State::kClosing:
      return closing_;
    case Entry::State::kBody:
      return body_;
    case Entry::State::kStalled:
      return stalled_;
    case Entry::State::kBusy:
      break;
  }
  return busy_;
}

void ConnectionSet::MoveTo(Entry& e, Entry::State state) {
  // The node moves to the other list as it is: no allocation, and the
  // entry's iterator stays valid.
  std::list<Entry*>& from = ListOf(e);
  e.state = state;
  std::list<Entry*>& to = ListOf(e);
  to.splice(to.end(), from, e.position);
}

bool ConnectionSet::MakeRoom(Clock::time_point now) {
  if (open_ < cap_) return true;
  for (auto* list : {&closing_, &waiting_, &body_}) {
    if (!list->empty()) {
      Close(*list->front());
      return true;
    }
  }
  // Oldest first; one that moved goes to the back, so each is seen once.
  for (std::size_t n = stalled_.size(); n > 0; --n) {
    Entry& e = *stalled_.front();
    if (Moved(e, now)) continue;
    if (now - e.since < kEvictableStall) break;  // the others are younger
    Close(e);
    return true;
  }
  return false;
}

bool ConnectionSet::Moved(Entry& e, Clock::time_point now) {
  const int queued = Unacknowledged(*e.socket);
  if (queued == e.queued) return false;
  e.queued = queued;
  e.deadline = now + (e.deadline - e.since);
  e.since = now;
  stalled_.splice(stalled_.end(), stalled_, e.position);
  return true;
}

void ConnectionSet::Add(Entry& e) {
  ++open_;
  e.state = Entry::State::kBusy;
  e.position = busy_.insert(busy_.end(), &e);
}

void ConnectionSet::Remove(Entry& e) {
  if (e.closed) return;
  ListOf(e).erase(e.position);
  --open_;
  e.closed = true;
}

void ConnectionSet::Wait(Entry& e, Clock::time_point deadline) {
  if (e.closed) return;
  e.deadline = deadline;
  MoveTo(e, Entry::State::kWaiting);
}

void ConnectionSet::Extend(Entry& e, Clock::time_point deadline) {
  if (e.state == Entry::State::kWaiting) e.deadline = deadline;
}

void ConnectionSet::Busy(Entry& e) {
  if (!e.closed && e.state != Entry::State::kBusy) MoveTo(e, Entry::State::kBusy);
}

void ConnectionSet::ReadingBody(Entry& e, Clock::time_point deadline) {
  if (e.closed) return;
  e.deadline = deadline;
  MoveTo(e, Entry::State::kBody);
}

void ConnectionSet::Stalled(Entry& e, Clock::time_point now, std::chrono::milliseconds timeout) {
  if (e.closed || e.state != Entry::State::kBusy) return;
  e.since = now;
  e.deadline = now + timeout;
  e.queued = Unacknowledged(*e.socket);
  MoveTo(e, Entry::State::kStalled);
}

void ConnectionSet::Moving(Entry& e) {
  if (!e.closed && e.state == Entry::State::kStalled) MoveTo(e, Entry::State::kBusy);
}

void ConnectionSet::Closing(Entry& e) {
  if (!e.closed && e.state != Entry::State::kClosing) MoveTo(e, Entry::State::kClosing);
}

void ConnectionSet::ExpireIn(std::list<Entry*>& list, Clock::time_point now) {
  for (auto it = list.begin(); it != list.end();) {
    Entry& e = **it++;
    if (e.deadline <= now) Close(e);
  }
}

void ConnectionSet::Expire(Clock::time_point now) {
  ExpireIn(waiting_, now);
  ExpireIn(body_, now);
  // Each stalled answer is looked at once: one that moved goes behind
  // those not looked at yet.
  auto it = stalled_.begin();
  for (std::size_t n = stalled_.size(); n > 0; --n) {
    Entry& e = **it++;
    if (!Moved(e, now) && e.deadline <= now) Close(e);
  }
}

void ConnectionSet::CloseAll() {
  for (auto* list : {&closing_, &waiting_, &body_, &stalled_, &busy_}) {
    while (!list->empty()) Close(*list->front());
  }
}

void ConnectionSet::Close(Entry& e) {
  Remove(e);
  // Closing ends the connection's pending read or wait with an error, and
  // frees the descriptor now rather than when the connection's task gets to
  // run.
  boost::system::error_code ignored;
  e.socket->close(ignored);
}

}  // namespace http
