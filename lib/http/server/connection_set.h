// The open connections of one listener: how many there are, what each is
// doing (waiting for a request, reading a request's body, answering, or
// closing), and until when it may go on waiting for its client, so that the
// server can close connections whose client keeps them waiting too long and
// make room when it is full. Used on the listener's one thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>

namespace http {

class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an answer must have made no progress before the set closes its
  // connection to make room: a client that reads at all keeps its download.
  // An answer moves when its client takes bytes of it: the socket's queue
  // of bytes the client has not acknowledged shrinks. That is seen even
  // while the socket is too full to take more, which a client that reads
  // a little at a time leaves it for long.
  static constexpr std::chrono::milliseconds kEvictableStall{1000};

  // One per open connection, held by the connection.
  struct Entry {
    explicit Entry(boost::asio::ip::tcp::socket& s) : socket(&s) {}
    boost::asio::ip::tcp::socket* socket;
    enum class State {
      kBusy,     // running the request's handler: no deadline, never evicted
      kWaiting,  // for a request, or for the rest of its head
      kClosing,  // reading the client's last bytes before the close
      kBody,     // reading the request's body for the handler
      kStalled,  // writing the answer, the client not taking it
    };
    State state = State::kBusy;
    bool closed = false;  // closed by the set: the connection ends on its next read
    Clock::time_point deadline;
    Clock::time_point since;  // kStalled: when the answer was last seen moving
    int queued = -1;          // kStalled: bytes in the socket's queue then, -1 when unknown
    std::list<Entry*>::iterator position;
  };

  explicit ConnectionSet(std::size_t cap) : cap_(cap) {}
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Makes room for one more connection when the set is full, by closing, in
  // this order: a connection that is closing anyway (reading the last bytes
  // of a client after its answer); the one that has waited longest for its
  // next request; the one that has been reading its request's body longest;
  // the one whose answer has not moved for longest, if for
  // kEvictableStall at least. False when every connection is running a
  // handler or moving its answer: the newcomer must go.
  bool MakeRoom(Clock::time_point now);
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
  // The connection reads its request's body until `deadline`; the newest
  // such one now.
  void ReadingBody(Entry& e, Clock::time_point deadline);
  // The answer of a busy connection waits for its client to take bytes,
  // since `now`, for `timeout` at most. A connection in any other state
  // keeps it: its deadline, if it has one, is the shorter.
  void Stalled(Entry& e, Clock::time_point now, std::chrono::milliseconds timeout);
  // The stalled answer moves again: the connection is busy, as before.
  void Moving(Entry& e);
  // The connection only reads what is left before it closes (bounded by the
  // connection itself); the first to go when room is needed.
  void Closing(Entry& e);
  // Closes every connection whose deadline passed: waiting ones, those
  // reading a body, and answers that stopped moving. A stalled answer that
  // moved meanwhile starts its time again.
  void Expire(Clock::time_point now);
  // Closes every connection.
  void CloseAll();

  std::size_t Size() const { return open_; }
  std::size_t Cap() const { return cap_; }

 private:
  void Close(Entry& e);
  std::list<Entry*>& ListOf(const Entry& e);
  void MoveTo(Entry& e, Entry::State state);
  void ExpireIn(std::list<Entry*>& list, Clock::time_point now);
  // Whether the stalled answer moved since it was last looked at; if so it
  // starts its time again at `now`, the newest stalled one.
  bool Moved(Entry& e, Clock::time_point now);

  std::size_t cap_;
  std::size_t open_ = 0;
  std::list<Entry*> waiting_;  // oldest first
  std::list<Entry*> closing_;  // oldest first
  std::list<Entry*> body_;     // oldest first
  std::list<Entry*> stalled_;  // stalled longest first
  std::list<Entry*> busy_;
};

}  // namespace http
