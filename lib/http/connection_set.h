// The open connections of one listener: how many there are, which of them
// wait for a request (and since when, and until when), so that the server can
// close connections that wait too long and make room when it is full.
// Used on the listener's one thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>

namespace http {

class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;

  // One per open connection, held by the connection.
  struct Entry {
    explicit Entry(boost::asio::ip::tcp::socket& s) : socket(&s) {}
    boost::asio::ip::tcp::socket* socket;
    enum class State { kBusy, kWaiting, kClosing };
    State state = State::kBusy;
    bool closed = false;  // closed by the set: the connection ends on its next read
    Clock::time_point deadline;
    std::list<Entry*>::iterator position;
  };

  explicit ConnectionSet(std::size_t cap) : cap_(cap) {}
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Makes room for one more connection when the set is full, by closing a
  // connection that is closing anyway (reading the last bytes of a client
  // after its answer), or else the one that has waited longest for its next
  // request. False when every connection is busy with a request: the
  // newcomer must go.
  bool MakeRoom();
  void Add(Entry& e);
  void Remove(Entry& e);
  // The connection waits for a request until `deadline`; it is the newest
  // waiting one now.
  void Wait(Entry& e, Clock::time_point deadline);
  // A new deadline for a connection that is already waiting (bytes of its
  // request came in); it keeps its place.
  void Extend(Entry& e, Clock::time_point deadline);
  // The connection is busy with a request: no deadline, never evicted.
  void Busy(Entry& e);
  // The connection only reads what is left before it closes (bounded by the
  // connection itself); the first to go when room is needed.
  void Closing(Entry& e);
  // Closes every waiting connection whose deadline passed.
  void Expire(Clock::time_point now);
  // Closes every connection.
  void CloseAll();

  std::size_t Size() const { return open_; }
  std::size_t Cap() const { return cap_; }

 private:
  void Close(Entry& e);
  std::list<Entry*>& ListOf(const Entry& e);
  void MoveTo(Entry& e, Entry::State state);

  std::size_t cap_;
  std::size_t open_ = 0;
  std::list<Entry*> waiting_;  // oldest first
  std::list<Entry*> closing_;  // oldest first
  std::list<Entry*> busy_;
};

}  // namespace http
