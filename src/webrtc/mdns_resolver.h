// A one-shot multicast DNS querier (RFC 6762 §5.1) for the ".local" names
// that browsers give their host candidates (RFC 8828): it asks the group
// on every interface ICE gathers on and takes the first answer for the
// name from the link.
//
// Threads: one thread of its own, started with the first query, owns the
// sockets. Resolve and Cancel may be called from any thread and only take
// a lock that the resolver's thread never holds across a system call or a
// callback. Callbacks run on the resolver's thread and must only hand
// their result on (post it), never block or call back into the resolver.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "platform_io.h"

namespace lunvo::webrtc {

// An address an answer gave.
struct MdnsAddress {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for AF_INET

  friend bool operator==(const MdnsAddress&, const MdnsAddress&) = default;
};

// Which records a query asks for.
enum class MdnsFamilies { kAny, kV4, kV6 };

// One interface the querier uses, with its addresses and prefix lengths.
struct MdnsInterface {
  unsigned index = 0;
  std::vector<std::pair<MdnsAddress, int>> prefixes;  // (address, prefix length)
};

// RFC 6762 §11: an answer is taken only from the link it came in on. True
// when `source` lies in one of the prefixes of `on` (the interface the
// datagram arrived on), or is an IPv6 link-local address.
bool MdnsSourceOnLink(const MdnsInterface& on, const MdnsAddress& source);

// True for an address that an ICE candidate may carry: not unspecified,
// multicast, broadcast, or IPv6 link-local (which needs a scope that an
// answer does not give).
bool MdnsUsableAnswer(const MdnsAddress& address);

class MdnsResolver {
 public:
  using Clock = std::chrono::steady_clock;
  using QueryId = std::uint64_t;
  // The address, or why there is none.
  using Callback = std::function<void(Result<MdnsAddress>)>;

  struct Options {
    // Queries in flight at once; one more is refused.
    std::size_t max_in_flight = 32;
    // When each query is sent, counted from its start. Browsers answer only
    // once their peer connection has both descriptions, which may be a
    // little after their candidates reach us, so the query is repeated.
    std::vector<Clock::duration> sends = {std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(250), std::chrono::seconds(1),
                                          std::chrono::seconds(2), std::chrono::seconds(3)};
    // A query with no answer by then fails with a kTimeout error.
    Clock::duration deadline = std::chrono::seconds(4);
    // The port queries go to and are sent from (5353, RFC 6762 §5).
    std::uint16_t port = 5353;
  };

  MdnsResolver();
  explicit MdnsResolver(Options options);
  MdnsResolver(const MdnsResolver&) = delete;
  MdnsResolver& operator=(const MdnsResolver&) = delete;
  // Ends the thread; queries still in flight end without their callbacks.
  ~MdnsResolver();

  // The process's querier, made on first use and never destroyed.
  static MdnsResolver& Shared();

  // Starts resolving `name` (a name mdns::IsLocalName accepts). `done`
  // runs once, on the resolver's thread, unless the query is cancelled
  // first. Fails at once, without calling `done`, for a name that is not a
  // ".local" name and when max_in_flight queries are in flight.
  Result<QueryId> Resolve(std::string_view name, MdnsFamilies families, Callback done);

  // Once this returns, the query's callback will not start, and is not
  // running unless Cancel is called from that very callback. An unknown or
  // finished query is ignored.
  void Cancel(QueryId id);

  // Tests only: queries in flight.
  std::size_t InFlightForTest();

 private:
  struct Query {
    std::string name;  // as the candidate gave it
    std::string key;   // canonical, for matching answers
    MdnsFamilies families;
    Callback done;
    Clock::time_point start;
    std::size_t sent = 0;  // how many of options_.sends have gone out
  };
  class Sockets;

  void Run();
  // Sends the queries that are due and fails those past their deadline;
  // returns when the next one is due.
  Clock::time_point SendDue(Sockets* sockets, Clock::time_point now);
  void Complete(QueryId id, Result<MdnsAddress> result);
  void FailAll(const Error& error);
  void ReadAnswers(Sockets& sockets, int fd);

  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;        // a running callback returned
  std::map<QueryId, Query> queries_;  // at most options_.max_in_flight
  QueryId next_id_ = 1;
  QueryId running_ = 0;  // the query whose callback is running, or 0
  bool stopping_ = false;
  WakeEvent wake_;  // valid once the thread runs
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace lunvo::webrtc
