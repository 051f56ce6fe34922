/*
 * Finds devices on the local networks. The computer's own addresses give the /24 networks to try,
 * run_pass knocks on each candidate through a Connector, and the open ones are asked for their
 * hello, one thread per address. scan ties these together: the last known host is probed beside
 * the first pass, and when no device was found, the silent addresses get one slower pass. The time
 * left is read from the connector's clock, so the connector's time-outs and the scan's deadline
 * follow the same clock.
 */
#include "desktop/link/discovery.h"

#include <algorithm>
#include <set>
#include <thread>

#include "desktop/base/log.h"
#include "desktop/link/api_calls.h"
#include "desktop/link/sockets.h"

namespace velmora::discovery {
namespace {

constexpr std::string_view log_target = "vorndesk_core::discovery";

// Negative once the deadline has passed, so callers clamp or check it.
milliseconds left_until(Clock::time_point deadline, Clock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(deadline - now);
}

// 5000 ms left gives 1500, 900 gives 900 and 100 gives 400, so a hello started late may end after
// the deadline.
milliseconds hello_timeout(Clock::time_point now, Clock::time_point deadline) {
  return std::clamp(left_until(deadline, now), shortest_hello, longest_hello);
}

struct PassRun {
  ProbeResult result;
  std::optional<Knock> last;
};

// One pass; with a last host, its connect (2 s, not cut to the deadline)
// runs beside the pass's, inside the same limit of connects in flight.
PassRun run_pass(Connector& connector, std::span<const Ipv4> addresses, std::uint8_t pass, milliseconds timeout,
                 Clock::time_point deadline, std::uint16_t port, const ScanProgress& progress,
                 std::optional<Ipv4> last_host, const std::function<void(Knock)>& on_last) {
  PassRun run;
  const std::size_t total = addresses.size();
  const auto report = [&](std::size_t done) {
    if (progress) progress(done, total, pass);
  };
  report(0);
  std::size_t next = 0, running = 0, done = 0;
  if (last_host) {
    // The addresses use their indexes, 0 to total - 1, as tags, which leaves total free to mark
    // the last host.
    connector.start(total, *last_host, port, last_host_timeout);
    ++running;
  }
  for (;;) {
    while (next < total && running < most_in_flight) {
      // Taken anew for each connect, as waiting for free slots uses up time: with 350 ms asked for
      // and 120 ms left, the connect gets 120.
      const milliseconds cut = std::min(timeout, left_until(deadline, connector.now()));
      // Out of time, the address takes no slot but still gets a result and counts as done.
      if (cut <= milliseconds::zero()) {
        run.result.emplace_back(addresses[next++], Knock::Silent);
        report(++done);
        continue;
      }
      connector.start(next, addresses[next], port, cut);
      ++next;
      ++running;
    }
    // Nothing runs only when every address was started or given up, as the loop above stops early
    // just for full slots.
    if (running == 0) break;
    const auto ended = connector.wait();
    if (ended.empty()) break;  // a connector that lost its connects
    for (const auto& [tag, knock] : ended) {
      --running;
      // The last host stays out of the result and the progress. Its callback runs here, in the
      // middle of the pass, so its hello can start while other connects are still running.
      if (tag == total) {
        run.last = knock;
        if (on_last) on_last(knock);
      } else if (tag < total) {
        run.result.emplace_back(addresses[tag], knock);
        report(++done);
      }
    }
  }
  return run;
}

// Whatever is neither connected nor refused counts as silent, so SocketConnector never gives
// Denied.
Knock knock_of(sockets::Outcome outcome) {
  switch (outcome) {
    case sockets::Outcome::Connected:
      return Knock::Open;
    case sockets::Outcome::Refused:
      return Knock::Refused;
    default:
      return Knock::Silent;
  }
}

// Connects that end at once go to ready_, the others to pending_ with an end time of their own.
// wait() empties the first and polls the second, and gives each started connect once.
class SocketConnector final : public Connector {
 public:
  void start(std::size_t tag, const Ipv4& address, std::uint16_t port, milliseconds timeout) override {
    sockets::Started started = sockets::start_connect(address, port);
    if (started.outcome == sockets::Outcome::Pending) {
      pending_.push_back({tag, std::move(started.socket), Clock::now() + timeout});
    } else {
      ready_.emplace_back(tag, knock_of(started.outcome));
    }
  }

  std::vector<std::pair<std::size_t, Knock>> wait() override {
    std::vector<std::pair<std::size_t, Knock>> out;
    // Outcomes already known are given without polling, and the swap leaves ready_ empty for the
    // next starts.
    out.swap(ready_);
    std::vector<sockets::Native> natives;
    std::vector<bool> ended;
    // Polls again when a wake-up finds no connect ended or expired; with nothing pending it gives
    // an empty list at once.
    while (out.empty() && !pending_.empty()) {
      natives.clear();
      Clock::time_point soonest = Clock::time_point::max();
      for (const auto& p : pending_) {
        natives.push_back(p.socket.get());
        soonest = std::min(soonest, p.until);
      }
      // Rounded up, since rounding down would give 0 ms for the last part of a millisecond and
      // keep the loop spinning. `ended` is read below by the index of pending_, the order in which
      // natives was filled.
      sockets::wait_connects(natives, std::chrono::ceil<milliseconds>(soonest - Clock::now()), ended);
      const auto now = Clock::now();
      std::vector<Pending> still;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& p = pending_[i];
        // Looked at before the clock, so a connect that ended right at its time limit keeps its
        // real outcome.
        if (ended[i]) {
          out.emplace_back(p.tag, knock_of(sockets::connect_outcome(p.socket.get())));
        } else if (now >= p.until) {
          out.emplace_back(p.tag, Knock::Silent);
        } else {
          still.push_back(std::move(p));
        }
      }
      pending_.swap(still);
    }
    return out;
  }

  Clock::time_point now() override { return Clock::now(); }

 private:
  struct Pending {
    std::size_t tag;
    sockets::Socket socket;
    Clock::time_point until;
  };
  std::vector<Pending> pending_;
  std::vector<std::pair<std::size_t, Knock>> ready_;
};

}  // namespace

std::string_view knock_text(Knock knock) {
  switch (knock) {
    case Knock::Open:
      return "open";
    case Knock::Refused:
      return "refused";
    case Knock::Silent:
      return "silent";
    case Knock::Denied:
      return "denied";
  }
  return "silent";
}

bool is_lan_ipv4(const Ipv4& a) {
  // For 172.16/12 only the upper four bits of the second byte count: 31 & 0xF0 is 16 and passes,
  // 32 & 0xF0 is 32 and does not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

std::optional<Ipv4> next_lan_ipv4(std::span<const InterfaceAddress>& rest) {
  while (!rest.empty()) {
    const InterfaceAddress& here = rest.front();
    // Moves the caller's span on before the test, so the next call begins after this entry whether
    // it matched or not.
    rest = rest.subspan(1);
    if (here.ipv4 && is_lan_ipv4(*here.ipv4)) return here.ipv4;
  }
  return std::nullopt;
}

std::vector<Ipv4> own_addresses(std::span<const InterfaceAddress> interfaces) {
  std::set<Ipv4> own;
  while (const auto address = next_lan_ipv4(interfaces)) own.insert(*address);
  return {own.begin(), own.end()};
}

std::vector<Ipv4> scan_candidates(std::span<const Ipv4> own) {
  std::set<std::array<std::uint8_t, 3>> networks;
  for (const auto& a : own) networks.insert({a[0], a[1], a[2]});
  const std::set<Ipv4> mine(own.begin(), own.end());
  std::vector<Ipv4> out;
  for (const auto& n : networks) {
    // The limit is four full networks of 254. Five networks with one own address each give 253
    // from each of the first four, 1012 in all, and only 4 from the fifth.
    for (int host = 1; host <= 254 && out.size() < most_candidates; ++host) {
      const Ipv4 address{n[0], n[1], n[2], static_cast<std::uint8_t>(host)};
      if (!mine.contains(address)) out.push_back(address);
    }
  }
  return out;
}

std::unique_ptr<Connector> socket_connector() { return std::make_unique<SocketConnector>(); }

Identify link_identify(vornapi::VornClient& link) {
  // Keeps a reference, so the link record must outlive the returned function. hello_pass calls it
  // from several threads at once, and each call makes its own client, as one curl handle must not
  // be used by two threads together.
  return [&link](const Ipv4& address, milliseconds timeout) -> std::optional<FoundVorn> {
    auto stored = vornapi::stored_token(link, address);
    const std::optional<std::string> token = stored ? *stored : std::nullopt;
    vornapi::HttpClientSettings settings;
    settings.connect_timeout = std::min(link.connect_timeout, timeout);
    // However many exchanges the hello makes, they share this one limit instead of each getting
    // the full time.
    settings.deadline = Clock::now() + timeout;
    auto http = vornapi::make_http_client(std::move(settings));
    auto runtime = vornapi::network_runtime();
    if (!http || !runtime) return std::nullopt;
    vornapi::Connection connection{std::move(*http), std::move(*runtime)};
    auto hello = vornapi::hello(link, connection, address, token);
    if (!hello) return std::nullopt;
    return FoundVorn{vornapi::ipv4_text(address), hello->name, hello->version, hello->paired, hello->old};
  };
}

std::vector<Ipv4> addresses_with_knock(const ProbeResult& result, Knock knock) {
  std::vector<Ipv4> out;
  for (const auto& [address, outcome] : result) {
    if (outcome == knock) out.push_back(address);
  }
  return out;
}

ProbeResult probe_pass(Connector& connector, std::span<const Ipv4> addresses, std::uint8_t pass, milliseconds timeout,
                       Clock::time_point deadline, std::uint16_t port, const ScanProgress& progress) {
  return run_pass(connector, addresses, pass, timeout, deadline, port, progress, std::nullopt, {}).result;
}

std::vector<FoundVorn> hello_pass(std::span<const Ipv4> addresses, Clock::time_point now, Clock::time_point deadline,
                                  const Identify& identify) {
  const milliseconds timeout = hello_timeout(now, deadline);
  // One slot per address: each thread writes only its own, so no lock is needed and the address
  // order is kept.
  std::vector<std::optional<FoundVorn>> answers(addresses.size());
  {
    // The jthreads are joined at the end of this block, before the answers are read.
    std::vector<std::jthread> asking;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      asking.emplace_back([&, i] { answers[i] = identify(addresses[i], timeout); });
    }
  }
  std::vector<FoundVorn> found;
  for (auto& answer : answers) {
    if (answer) found.push_back(std::move(*answer));
  }
  return found;
}

ScanOutcome scan(Connector& connector, const Identify& identify, std::optional<Ipv4> last_host,
                 std::span<const Ipv4> candidates, std::uint16_t port, Clock::time_point deadline,
                 const ScanProgress& progress) {
  // Declared before the thread that writes to it, so that on any way out the thread is joined
  // before this is destroyed.
  std::optional<FoundVorn> last_found;
  std::jthread last_hello;
  const auto on_last = [&](Knock knock) {
    logging::debug(log_target, "last MPC probed",
                   {logging::text("host", vornapi::ipv4_text(*last_host)), logging::text("knock", knock_text(knock))});
    if (knock != Knock::Open) return;
    const milliseconds timeout = hello_timeout(connector.now(), deadline);
    // timeout is copied because it ends with this callback, while the thread runs on; last_found
    // and last_host live until scan returns.
    last_hello = std::jthread([&, timeout] { last_found = identify(*last_host, timeout); });
  };
  PassRun first =
      run_pass(connector, candidates, 1, first_pass_timeout, deadline, port, progress, last_host, on_last);
  const auto open = addresses_with_knock(first.result, Knock::Open);
  std::vector<FoundVorn> pass_found = hello_pass(open, connector.now(), deadline, identify);
  // Needed before last_found is read. There is no thread to join when no last host was given or
  // its port was not open.
  if (last_hello.joinable()) last_hello.join();

  ScanOutcome outcome;
  if (last_found) outcome.found.push_back(std::move(*last_found));
  for (auto& f : pass_found) outcome.found.push_back(std::move(f));
  outcome.probed = candidates.size() + (last_host ? 1 : 0);

  // all_of is true for an empty result, so without this a scan that tried nothing would count as
  // denied.
  const bool any = !first.result.empty() || first.last;
  const bool all_denied =
      std::ranges::all_of(first.result, [](const auto& r) { return r.second == Knock::Denied; }) &&
      (!first.last || *first.last == Knock::Denied);
  outcome.local_network_denied = any && all_denied;
  if (outcome.local_network_denied) {
    logging::warn(log_target, "every connect was refused by the system: no Local Network permission");
  }

  // Refused addresses have answered and are not tried again. The last host is not in first.result,
  // so it gets a second try only if it is a candidate too.
  const auto silent = addresses_with_knock(first.result, Knock::Silent);
  if (outcome.found.empty() && !silent.empty()) {
    // Keeps 400 ms back for the hellos that follow. With 2000 ms left, 1600 is cut to 1200; with
    // 700 left, the 300 is no more than the first pass had, so no second pass is made.
    const milliseconds left = left_until(deadline, connector.now()) - second_pass_reserve;
    const milliseconds timeout = std::clamp(left, milliseconds::zero(), longest_second_pass);
    if (timeout > first_pass_timeout) {
      logging::info(log_target, "nothing found: a second, slower pass",
                    {logging::display("hosts", silent.size()), logging::display("ms", timeout.count())});
      outcome.second_pass = true;
      // Counts connects rather than hosts: 253 candidates of which 200 stay silent make 453.
      outcome.probed += silent.size();
      const ProbeResult second = probe_pass(connector, silent, 2, timeout, deadline, port, progress);
      outcome.found = hello_pass(addresses_with_knock(second, Knock::Open), connector.now(), deadline, identify);
    } else {
      logging::info(log_target, "no time left for a second pass", {logging::display("hosts", silent.size())});
    }
  }
  return outcome;
}

}  // namespace velmora::discovery
