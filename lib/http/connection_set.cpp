#include "lib/http/connection_set.h"

namespace http {

std::list<ConnectionSet::Entry*>& ConnectionSet::ListOf(const Entry& e) {
  switch (e.state) {
    case Entry::State::kWaiting:
      return waiting_;
    case Entry::State::kClosing:
      return closing_;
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

bool ConnectionSet::MakeRoom() {
  if (open_ < cap_) return true;
  if (!closing_.empty()) {
    Close(*closing_.front());
  } else if (!waiting_.empty()) {
    Close(*waiting_.front());
  } else {
    return false;
  }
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

void ConnectionSet::Closing(Entry& e) {
  if (!e.closed && e.state != Entry::State::kClosing) MoveTo(e, Entry::State::kClosing);
}

void ConnectionSet::Expire(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Entry& e = **it++;
    if (e.deadline <= now) Close(e);
  }
}

void ConnectionSet::CloseAll() {
  for (auto* list : {&closing_, &waiting_, &busy_}) {
    while (!list->empty()) Close(*list->front());
  }
}

void ConnectionSet::Close(Entry& e) {
  Remove(e);
  // Closing ends the connection's pending read with an error, and frees the
  // descriptor now rather than when the connection's task gets to run.
  boost::system::error_code ignored;
  e.socket->close(ignored);
}

}  // namespace http
