// The network scan with injected interfaces, connects and clock: which
// addresses are knocked and with what time-outs, the second pass, the
// result, the record and the log. No socket toward a private address is
// ever opened here; hellos that are asked go to the stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <map>

#include "desktop/commands/app_state.h"
#include "desktop/commands/scan.h"
#include "desktop/commands/settings.h"
#include "desktop/commands/tests/call.h"
#include "desktop/link/tests/stand_in.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using discovery::Clock;
using discovery::FoundVorn;
using discovery::Knock;
using std::chrono::milliseconds;
using testing::call;
using testing::ok;
using vornapi::Ipv4;

// Any dotted address, public ones too.
Ipv4 ip(std::string_view text) {
  Ipv4 out{};
  EXPECT_EQ(inet_pton(AF_INET, std::string(text).c_str(), out.data()), 1) << text;
  return out;
}

// A network in a discrete clock: a connect ends after its answer's delay,
// or as silent when its time-out runs out first.
class FakeNetwork {
 public:
  struct Start {
    Ipv4 address;
    milliseconds timeout;
    Clock::time_point at;
  };
  // Setting an address again replaces its earlier answer. An address without an entry stays silent
  // until its time-out.
  void answer(const Ipv4& address, Knock knock, milliseconds after = milliseconds(5)) { answers_[address] = {knock, after}; }

  // Nothing ends here: the result is fixed at once and queued with its end time, and wait() hands
  // it out later. The clock moves only in wait(), apart from the one delay before the first start.
  void start(std::size_t tag, const Ipv4& address, milliseconds timeout) {
    // Must run before the push below, which makes starts non-empty. It lets a test use up part of
    // the scan's time before the first connect is recorded.
    if (starts.empty()) now += before_first_start;
    starts.push_back({address, timeout, now});
    Knock knock = Knock::Silent;
    milliseconds after = timeout;
    // An answer counts when it comes no later than the time-out. With an answer after 5 ms and a
    // time-out of 350 ms the connect ends at now + 5 with that knock; with an answer after 400 ms
    // it would end at now + 350 as Silent.
    if (auto it = answers_.find(address); it != answers_.end() && it->second.second <= timeout) {
      std::tie(knock, after) = it->second;
    }
    running_.push_back({tag, knock, now + after});
    most_in_flight = std::max(most_in_flight, running_.size());
  }
  // Jumps the clock to the earliest end and returns each connect that ends at that instant. With
  // ends at 5, 5 and 350 ms, the first call returns two results at 5 ms and the second call one at
  // 350 ms. With nothing running it returns an empty list and leaves the clock alone, which also
  // keeps time_point::max() out of now.
  std::vector<std::pair<std::size_t, Knock>> wait() {
    if (running_.empty()) return {};
    Clock::time_point soonest = Clock::time_point::max();
    for (const auto& r : running_) soonest = std::min(soonest, r.end);
    now = soonest;
    std::vector<std::pair<std::size_t, Knock>> out;
    // The predicate both collects and removes, so a result is handed out once. The others keep
    // running with their end times unchanged.
    std::erase_if(running_, [&](const Running& r) {
      if (r.end != soonest) return false;
      out.emplace_back(r.tag, r.knock);
      return true;
    });
    return out;
  }
  std::vector<Start> starts_of(const Ipv4& address) const {
    std::vector<Start> out;
    for (const auto& s : starts) {
      if (s.address == address) out.push_back(s);
    }
    return out;
  }

  // The start value has no meaning of its own; the tests use differences from it.
  Clock::time_point now{std::chrono::hours(10)};
  milliseconds before_first_start{0};
  std::vector<Start> starts;
  // The highest number of connects that were running at once, which shows whether the scan keeps
  // to its limit.
  std::size_t most_in_flight = 0;

 private:
  struct Running {
    std::size_t tag;
    Knock knock;
    Clock::time_point end;
  };
  std::map<Ipv4, std::pair<Knock, milliseconds>> answers_;
  std::vector<Running> running_;
};

// Lets the scan drive the FakeNetwork, which it holds by reference. The scan owns and may destroy
// the connector, while the recorded starts and the clock stay with the test. The port is ignored.
class FakeConnector final : public discovery::Connector {
 public:
  explicit FakeConnector(FakeNetwork& net) : net_(net) {}
  void start(std::size_t tag, const Ipv4& address, std::uint16_t, milliseconds timeout) override {
    net_.start(tag, address, timeout);
  }
  std::vector<std::pair<std::size_t, Knock>> wait() override { return net_.wait(); }
  Clock::time_point now() override { return net_.now; }

 private:
  FakeNetwork& net_;
};

// Puts a loopback address and an interface without an address in front, so scans using this list
// also have to pass over those two. The given addresses follow in the order they are passed.
std::vector<discovery::InterfaceAddress> interfaces(std::initializer_list<std::string_view> addresses) {
  std::vector<discovery::InterfaceAddress> out{{"lo", Ipv4{127, 0, 0, 1}}, {"eth0", std::nullopt}};
  for (auto a : addresses) out.push_back({"eth0", ip(a)});
  return out;
}

class Scan : public ::testing::Test {
 protected:
  // The hooks capture the fixture and read its members when they are called. A test can therefore
  // change listed, net or runtime_failure between two scans without setting anything up again.
  void SetUp() override {
    device.script({{"token", linktest::test_token}});
    app.manage(state);
    system->interfaces = [this] { return listed; };
    // The same clock that the fake connector moves, so the time the scan measures is simulated and
    // no test waits for a time-out.
    system->now = [this] { return net.now; };
    // A fixed wall time of 09:00:00.120, which the record has to show as
    // "2026-12-27T09:00:00.12Z".
    system->wall_now = [] { return std::chrono::sys_days{std::chrono::December / 27 / 2026} + std::chrono::hours(9) +
                                  milliseconds(120); };
    system->start_runtime = [this]() -> Result<std::unique_ptr<discovery::Connector>> {
      if (runtime_failure) return std::unexpected(Error(ErrorCode::Io, *runtime_failure));
      return std::make_unique<FakeConnector>(net);
    };
    // Devices by address; "foreign" addresses ask the stand-in, which
    // answers as a web server that is not the device plugin.
    system->identify = [this](vornapi::VornClient& link) -> discovery::Identify {
      return [this, &link](const Ipv4& address, milliseconds timeout) -> std::optional<FoundVorn> {
        {
          // Guards the map in case hellos run on several threads. The time-out is noted before the
          // address is looked up, so an entry proves that a hello was asked even when no device is
          // found.
          std::lock_guard lock(mutex);
          hello_timeouts[address] = timeout;
        }
        if (devices.contains(address)) {
          auto found = discovery::link_identify(link)(Ipv4{127, 0, 0, 1}, timeout);
          if (found) found->host = vornapi::ipv4_text(address);
          return found;
        }
        return std::nullopt;
      };
    };
    app.manage(system);
  }
  // Writes the settings file directly, without the checks of the settings_set command, so that a
  // public address or plain nonsense can be stored as the last host. The rest of the file goes
  // back to the defaults.
  void last_host(std::string_view host) {
    Settings settings;
    settings.last_host = std::string(host);
    testing::write_file(commands::settings_path(app).value(), settings.file_text());
  }
  // Runs the real command and expects success even where the scan itself could not work: such
  // failures show up as an empty result, not as an error.
  nlohmann::json scan() {
    auto answer = call(app, "scan_network");
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  }
  // The scan-progress payloads from the event numbered `from` on.
  std::vector<std::string> progress(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto events = app.events();
    // The app keeps the events of earlier scans too, so a test with several scans passes the count
    // it took beforehand.
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].event == "scan-progress") out.push_back(events[i].payload);
    }
    return out;
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Members are built in this order and the order matters: the link needs the port of the device
  // and the store, the state needs the link, and the app needs the folder.
  linktest::StandIn device;
  std::shared_ptr<vornapi::MemoryTokenStore> store = std::make_shared<vornapi::MemoryTokenStore>();
  std::shared_ptr<vornapi::VornClient> link = linktest::loopback_link(device.port(), store);
  std::shared_ptr<AppState> state = std::make_shared<AppState>("/logs", "/data", link);
  std::shared_ptr<ScanSystem> system = std::make_shared<ScanSystem>();
  testing::TempFolder folder;
  testing::CapturingApp app{shell::Folders{folder / "data", folder / "config", folder / "data/logs"}};
  testing::LogCapture log;
  FakeNetwork net;
  // The usual case is one own address, which leaves 253 others to knock on its network. nullopt
  // stands for interfaces that could not be listed.
  std::optional<std::vector<discovery::InterfaceAddress>> listed = interfaces({"192.168.1.20"});
  std::optional<std::string> runtime_failure;
  std::set<Ipv4> devices;
  std::mutex mutex;
  std::map<Ipv4, milliseconds> hello_timeouts;
};

TEST(ScanCandidates, NetworksOwnAddressesAndTheCut) {
  struct Row {
    std::vector<std::string_view> own;
    std::size_t count;
    std::string first, last;
  };
  const std::vector<Row> rows{
      {{"192.168.1.20"}, 253, "192.168.1.1", "192.168.1.254"},
      {{"192.168.1.11", "192.168.1.10"}, 252, "192.168.1.1", "192.168.1.254"},
      {{"10.0.5.5", "10.0.1.5", "10.0.3.5", "10.0.2.5", "10.0.4.5"}, 1016, "10.0.1.1", "10.0.5.4"},
      {{"172.20.5.9", "172.32.0.1", "100.64.0.1", "8.8.8.8"}, 253, "172.20.5.1", "172.20.5.254"},
      {{"169.254.7.7", "172.31.255.1"}, 506, "169.254.7.1", "172.31.255.254"},
      {{"127.0.0.1", "203.0.113.7"}, 0, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.own.front());
    std::vector<discovery::InterfaceAddress> listed;
    for (auto a : row.own) listed.push_back({"if", ip(a)});
    const auto own = discovery::own_addresses(listed);
    const auto candidates = discovery::scan_candidates(own);
    ASSERT_EQ(candidates.size(), row.count);
    // front() and back() below are undefined on an empty list.
    if (row.count == 0) continue;
    EXPECT_EQ(vornapi::ipv4_text(candidates.front()), row.first);
    EXPECT_EQ(vornapi::ipv4_text(candidates.back()), row.last);
    EXPECT_TRUE(std::ranges::is_sorted(candidates));
    // Finds equal neighbours only, which rules out duplicates because the list was just shown to
    // be sorted.
    EXPECT_EQ(std::ranges::adjacent_find(candidates), candidates.end());
    for (const auto& a : own) EXPECT_EQ(std::ranges::count(candidates, a), 0);
  }
}

TEST(ScanRecord, TimesAreRfc3339WithoutTrailingZeros) {
  using namespace std::chrono;
  const auto day = sys_days{December / 27 / 2026} + hours(9);
  // The fraction is as long as it has to be: none for a whole second, ".12" for 120 ms and nine
  // digits for 1 ns.
  EXPECT_EQ(rfc3339_utc(day), "2026-12-27T09:00:00Z");
  EXPECT_EQ(rfc3339_utc(day + milliseconds(120)), "2026-12-27T09:00:00.12Z");
  EXPECT_EQ(rfc3339_utc(day + nanoseconds(1)), "2026-12-27T09:00:00.000000001Z");
  EXPECT_EQ(rfc3339_utc(sys_days{January / 1 / 1970}), "1970-01-01T00:00:00Z");
}

TEST_F(Scan, TheLastHostIsKnockedAloneAndBadOnesAreIgnored) {
  struct Row {
    std::string last_host;
    std::uint64_t pass_total;
    std::uint64_t hosts;
  };
  for (const Row& row : {Row{"192.168.1.30", 252, 253 + 252}, Row{"10.9.9.9", 253, 254 + 253},
                         Row{"203.0.113.7", 253, 253 + 253}, Row{"x", 253, 253 + 253}}) {
    SCOPED_TRACE(row.last_host);
    // A new network clears the recorded starts and puts the clock back. The app is kept, which is
    // why its events are counted from `before`.
    net = FakeNetwork{};
    last_host(row.last_host);
    log.sink().clear();
    const std::size_t before = app.events().size();
    EXPECT_EQ(scan(), nlohmann::json::parse(R"({"found":[],"localNetworkDenied":false})"));
    const auto alone = net.starts_of(ip("192.168.1.30"));
    if (row.last_host == "192.168.1.30") {
      ASSERT_EQ(alone.size(), 1u);  // alone only: the second pass takes the first pass's silent ones
      EXPECT_EQ(alone[0].timeout, milliseconds(2000));
    } else {
      EXPECT_EQ(alone.size(), 2u);  // a candidate in both passes
      EXPECT_EQ(alone[0].timeout, milliseconds(350));
    }
    EXPECT_EQ(progress(before).front(), R"({"pass":1,"done":0,"total":)" + std::to_string(row.pass_total) + "}");
    EXPECT_EQ(state->last_scan.get()->hosts, row.hosts);
    // An unusable last host must not reach the log either, neither the public address nor the
    // quoted text.
    EXPECT_EQ(lines_with("203.0.113.7").size() + lines_with("\"x\"").size(), 0u);
  }
}

TEST_F(Scan, AnAnsweringLastHostStillLetsThePassRunAndFoundIsOrdered) {
  last_host("192.168.1.30");
  store->set("127.0.0.1", linktest::test_token);
  for (auto a : {"192.168.1.30", "192.168.1.10", "192.168.1.9"}) {
    net.answer(ip(a), Knock::Open);
    devices.insert(ip(a));
  }
  // A web server on the port that is not the device plugin: open, not found.
  net.answer(ip("192.168.1.7"), Knock::Open);
  net.answer(ip("192.168.1.8"), Knock::Refused);
  const auto found = scan();
  std::vector<std::string> hosts;
  for (const auto& f : found["found"]) hosts.push_back(f["host"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.168.1.9", "192.168.1.10", "192.168.1.30"}));
  EXPECT_EQ(found["found"][0], nlohmann::json::parse(
                                   R"({"host":"192.168.1.9","name":"Velmora","version":"0.3.7","paired":true,"old":false})"));
  // The open port was asked for its hello and still is not in the result.
  EXPECT_EQ(hello_timeouts.count(ip("192.168.1.7")), 1u);
  EXPECT_EQ(net.starts.size(), 253u);  // 252 candidates and the last host, no second pass
  EXPECT_TRUE(lines_with("nothing found").empty());
  EXPECT_FALSE(state->last_scan.get()->second_pass);
  EXPECT_EQ(state->last_scan.get()->found.size(), 3u);
  // The searched text stops at "ms=", so the measured time is left open.
  EXPECT_EQ(lines_with(R"(scan finished found=["192.168.1.9", "192.168.1.10", "192.168.1.30"] probed=253 )"
                       R"(second_pass=false local_network_denied=false ms=)")
                .size(),
            1u)
      << ::testing::PrintToString(log.lines());
}

TEST_F(Scan, SecondPassOnlyWhenNothingAnsweredAndTimeIsLeft) {
  struct Row {
    milliseconds before_start;
    bool second;
    std::string line;
  };
  // The own address is .254, so .1 to .253 are knocked. Of these .201 to .253 refuse, which does
  // not count as an answer, and the 200 silent ones are left for a second pass. With a first
  // time-out of 350 ms the first pass ends at 1450 + 350 = 1800 ms or at 4750 + 350 = 5100 ms, and
  // only the former leaves time for 1200 ms more.
  for (const Row& row : {Row{milliseconds(1450), true, "nothing found: a second, slower pass hosts=200 ms=1200"},
                         Row{milliseconds(4750), false, "no time left for a second pass hosts=200"}}) {
    SCOPED_TRACE(row.line);
    net = FakeNetwork{};
    listed = interfaces({"192.168.1.254"});
    net.before_first_start = row.before_start;
    for (int host = 201; host <= 254; ++host) net.answer({192, 168, 1, static_cast<std::uint8_t>(host)}, Knock::Refused);
    log.sink().clear();
    EXPECT_EQ(scan(), nlohmann::json::parse(R"({"found":[],"localNetworkDenied":false})"));
    EXPECT_EQ(lines_with(row.line).size(), 1u) << ::testing::PrintToString(log.lines());
    std::size_t second = 0;
    // The first 253 starts are the first pass; what follows belongs to the second. It must use the
    // longer time-out and leave out the addresses that refused.
    for (std::size_t i = 253; i < net.starts.size(); ++i) {
      ++second;
      EXPECT_EQ(net.starts[i].timeout, milliseconds(1200));
      EXPECT_LT(net.starts[i].address[3], 201);
    }
    EXPECT_EQ(second, row.second ? 200u : 0u);
    const auto record = state->last_scan.get();
    EXPECT_EQ(record->second_pass, row.second);
    // 253 of the first pass plus the 200 silent ones knocked again.
    EXPECT_EQ(record->hosts, row.second ? 453u : 253u);
  }
  // The events of the last scan: each pass from 0 to its total.
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"({"pass":1,"done":253,"total":253})");
}

TEST_F(Scan, ManySilentCandidatesKeepToTheBudgetAndTheLimit) {
  listed = interfaces({"10.0.1.5", "10.0.2.5", "10.0.3.5", "10.0.4.5", "10.0.5.5"});
  const auto start = net.now;
  EXPECT_EQ(scan(), nlohmann::json::parse(R"({"found":[],"localNetworkDenied":false})"));
  // 1016 candidates are more than the limit, so they take four rounds in each pass: three of 256
  // and one of 248.
  EXPECT_EQ(net.most_in_flight, 256u);
  // Simulated time. The scan may run somewhat over its budget of 5800 ms, but by no more than 400
  // ms.
  EXPECT_LE(net.now - start, milliseconds(5800 + 400));
  // Both passes knock all 1016 candidates, since none of them answers and no last host is stored.
  EXPECT_EQ(net.starts.size(), 2032u);
  const auto record = state->last_scan.get();
  EXPECT_EQ(record->hosts, 2032u);
  EXPECT_TRUE(record->second_pass);
  EXPECT_EQ(record->at, "2026-12-27T09:00:00.12Z");
  EXPECT_EQ(record->ms, static_cast<std::uint64_t>((net.now - start) / milliseconds(1)));
  const auto events = progress();
  EXPECT_EQ(events.front(), R"({"pass":1,"done":0,"total":1016})");
  // Searched for rather than expected at a fixed place, because the number of events between the
  // start and the end of a pass is not part of the check.
  EXPECT_NE(std::ranges::find(events, R"({"pass":1,"done":1016,"total":1016})"), events.end());
  EXPECT_NE(std::ranges::find(events, R"({"pass":2,"done":0,"total":1016})"), events.end());
  EXPECT_EQ(events.back(), R"({"pass":2,"done":1016,"total":1016})");
  // Only the usable own addresses are logged; the loopback one and the interface without an
  // address do not appear.
  EXPECT_EQ(lines_with(R"(scanning the local networks addresses=["10.0.1.5", "10.0.2.5", "10.0.3.5", "10.0.4.5", )"
                       R"("10.0.5.5"])")
                .size(),
            1u);
}

TEST_F(Scan, FailuresGiveAnEmptyRecord) {
  // Every connect refused.
  for (int host = 1; host <= 254; ++host) net.answer({192, 168, 1, static_cast<std::uint8_t>(host)}, Knock::Refused);
  EXPECT_EQ(scan(), nlohmann::json::parse(R"({"found":[],"localNetworkDenied":false})"));
  // A refusal is final, so there is nobody left for a second pass and the count stays at 253.
  EXPECT_EQ(state->last_scan.get()->hosts, 253u);

  // No interfaces: no candidates, a first pass of 0.
  listed.reset();
  EXPECT_EQ(scan(), nlohmann::json::parse(R"({"found":[],"localNetworkDenied":false})"));
  EXPECT_EQ(progress().back(), R"({"pass":1,"done":0,"total":0})");
  EXPECT_EQ(state->last_scan.get()->hosts, 0u);

  // The runtime cannot start.
  listed = interfaces({"192.168.1.20"});
  // The interfaces are fine again, so the failing start is the only reason for the empty result.
  runtime_failure = "cannot start the network runtime: out of memory";
  EXPECT_EQ(scan(), nlohmann::json::parse(R"({"found":[],"localNetworkDenied":false})"));
  EXPECT_EQ(lines_with("cannot start the network runtime error=").size(), 1u);
  // A failed scan still leaves a record, with no hosts, no devices and both flags off.
  const auto record = state->last_scan.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->hosts, 0u);
  EXPECT_TRUE(record->found.empty());
  EXPECT_FALSE(record->second_pass || record->local_network_denied);
}

}  // namespace
}  // namespace velmora::commands
