#include "lib/http/connection_set.h"

namespace http {

bool ConnectionSet::MakeRoom() {
  if (open_ < cap_) return true;
  if (waiting_.empty()) return false;
  Close(*waiting_.front());
  return true;
}

void ConnectionSet::Add(Entry& e) {
  ++open_;
  e.waiting = false;
  e.position = busy_.insert(busy_.end(), &e);
}

void ConnectionSet::Remove(Entry& e) {
  if (e.closed) return;
  (e.waiting ? waiting_ : busy_).erase(e.position);
  --open_;
  e.closed = true;
}

void ConnectionSet::Wait(Entry& e, Clock::time_point deadline) {
  if (e.closed) return;
  (e.waiting ? waiting_ : busy_).erase(e.position);
  e.waiting = true;
  e.deadline = deadline;
  e.position = waiting_.insert(waiting_.end(), &e);
}

void ConnectionSet::Extend(Entry& e, Clock::time_point deadline) {
  if (e.waiting) e.deadline = deadline;
}

void ConnectionSet::Busy(Entry& e) {
  if (e.closed || !e.waiting) return;
  waiting_.erase(e.position);
  e.waiting = false;
  e.position = busy_.insert(busy_.end(), &e);
}

void ConnectionSet::Expire(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Entry& e = **it++;
    if (e.deadline <= now) Close(e);
  }
}

void ConnectionSet::CloseAll() {
  while (!waiting_.empty()) Close(*waiting_.front());
  while (!busy_.empty()) Close(*busy_.front());
}

void ConnectionSet::Close(Entry& e) {
  Remove(e);
  // Closing ends the connection's pending read with an error, and frees the
  // descriptor now rather than when the connection's task gets to run.
  boost::system::error_code ignored;
  e.socket->close(ignored);
}

}  // namespace http
