/*
 * Sends mDNS queries from one background thread, feeds the replies into a Cache and lets callers
 * wait for services to become complete. A browser opens its sockets, arms its receives and timers,
 * and only then starts the thread that runs the io_context. From then on the network work happens
 * in handlers on that thread: query rounds, the expiry sweep, received packets and the repeated
 * questions for a resolve. Callers meet those handlers only through the cache, the event list and
 * the closed flag, guarded by one mutex, with a condition variable to wake those who wait.
 */
#include "elvoria/outputs/mdns/browser.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace elvoria::outputs::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

struct Interface {
    std::string name;
    asio::ip::address_v4 address;
    // Kept in the same byte order as address_v4::to_uint(), so that on_link can mask both without
    // converting.
    std::uint32_t netmask = 0;  // host order
};

// An empty result covers both a getifaddrs failure and no match; open turns either into an
// MdnsError. An interface with two IPv4 addresses gives two entries, since getifaddrs lists it
// once per address.
std::vector<Interface> list_interfaces(const std::vector<std::string>& only) {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        // Entries may come without an address, so the null test has to precede the family test.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
        if (!only.empty() && std::find(only.begin(), only.end(), i->ifa_name) == only.end())
            continue;
        Interface f;
        f.name = i->ifa_name;
        f.address = asio::ip::address_v4(
            ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        if (i->ifa_netmask)
            f.netmask =
                ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        out.push_back(f);
    }
    freeifaddrs(list);
    return out;
}

// Query rhythm: at once, then after 1, 2, 4 ... seconds, at most a minute apart.
constexpr auto FIRST_GAP = std::chrono::seconds(1);
constexpr auto MAX_GAP = std::chrono::seconds(60);
// Pause between two rounds of questions while a resolve is still incomplete.
constexpr auto RESOLVE_GAP = std::chrono::milliseconds(1000);
// Bounds how late an expired record is noticed, and so how late a "removed" event comes.
constexpr auto SWEEP = std::chrono::milliseconds(250);
// Longer lists are split: 50 questions go out as packets of 24, 24 and 2.
constexpr std::size_t QUESTIONS_PER_PACKET = 24;

}  // namespace

struct Browser::Impl {
    asio::io_context io;
    udp::socket shared{io};  // port 5353, beside other responders
    udp::socket own{io};     // an ephemeral port: one-shot queries when 5353 is refused
    std::vector<Interface> interfaces;
    Mode mode = Mode::multicast;
    // Stays 0 in multicast mode; in unicast mode it lies between 1 and 65534 and ties replies to
    // this browser's queries.
    std::uint16_t query_id = 0;
    asio::steady_timer query_timer{io}, sweep_timer{io};
    std::chrono::steady_clock::duration gap = FIRST_GAP;
    // Each socket has at most one receive pending, so one buffer and one sender endpoint per
    // socket are enough.
    std::array<std::uint8_t, 9000> shared_buf{}, own_buf{};
    udp::endpoint shared_from, own_from;
    std::thread thread;

    // Guards cache, events and closed. It is released before sending, and must not be held while
    // joining the thread, whose handlers take it too.
    mutable std::mutex m;
    std::condition_variable cv;
    Cache cache;
    std::vector<ServiceEvent> events;
    bool closed = false;

    explicit Impl(const std::vector<std::string>& types) : cache(types) {}

    // Tries the shared mDNS port first and falls back to a port of its own. It runs before the
    // thread exists, so mode, interfaces and query_id can later be read without the lock.
    void open(const BrowseOptions& options) {
        interfaces = list_interfaces(options.interfaces);
        if (interfaces.empty()) throw MdnsError("mDNS : aucune interface réseau multicast");
        const auto group = asio::ip::make_address_v4(MDNS_GROUP);
        boost::system::error_code ec;
        shared.open(udp::v4(), ec);
        if (!ec) {
            // Address and port reuse must be set before bind, or a responder already on the port
            // would make the bind fail.
            shared.set_option(udp::socket::reuse_address(true), ec);
            int one = 1;
            ::setsockopt(shared.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            // Only the groups joined here, on the interfaces chosen, not those that
            // other programs joined elsewhere.
            int zero = 0;
            ::setsockopt(shared.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
            shared.bind(udp::endpoint(asio::ip::address_v4::any(), MDNS_PORT), ec);
        }
        std::size_t joined = 0;
        if (!ec)
            for (const auto& i : interfaces) {
                // A separate error code, so that one interface refusing the group does not hide
                // the result of the bind. One successful join is enough to stay in multicast mode.
                boost::system::error_code jec;
                shared.set_option(asio::ip::multicast::join_group(group, i.address), jec);
                if (!jec) ++joined;
            }
        // Reached with an error from open or bind, or with a bound socket that could join no group
        // and so would hear no multicast answers.
        if (ec || joined == 0) {
            mode = Mode::unicast;
            shared.close(ec);
        }
        own.open(udp::v4(), ec);
        if (!ec) own.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (ec) {
            // Without the shared socket this one is the only way to talk, so its failure is fatal;
            // in multicast mode the browser carries on without it.
            if (mode == Mode::unicast)
                throw MdnsError("mDNS : impossible d'ouvrir une socket : " + ec.message());
            own.close(ec);
        }
        // Multicast DNS packets are sent with a hop count of 255. Loopback lets programs on this
        // same machine, such as its own responder, hear the queries.
        for (auto* s : {&shared, &own})
            if (s->is_open()) {
                s->set_option(asio::ip::multicast::hops(255), ec);
                s->set_option(asio::ip::multicast::enable_loopback(true), ec);
            }
        query_id = mode == Mode::unicast
                       ? static_cast<std::uint16_t>(std::random_device{}() % 0xFFFE + 1)
                       : 0;
    }

    // Receives and timers are armed before the thread starts: io.run() returns as soon as it has
    // no work left. It also means nothing here runs at the same time as a handler.
    void start() {
        if (shared.is_open()) receive(shared, shared_buf, shared_from);
        if (own.is_open()) receive(own, own_buf, own_from);
        asio::post(io, [this] { query_round(); });
        sweep();
        thread = std::thread([this] { io.run(); });
    }

    // The first call does the work and later ones return at once, so an explicit close followed by
    // the destructor is fine. The flag is set before the notify so that a waiting resolve_all sees
    // it and leaves.
    void stop() {
        {
            std::lock_guard lock(m);
            if (closed) return;
            closed = true;
        }
        cv.notify_all();
        // Pending handlers are dropped rather than finished. The sockets are closed only after the
        // join, when no handler can still be using them.
        io.stop();
        if (thread.joinable()) thread.join();
        boost::system::error_code ec;
        shared.close(ec);
        own.close(ec);
    }

    udp::socket& sender() { return mode == Mode::multicast ? shared : own; }

    // Sends every packet once per interface: 50 questions on two interfaces make six datagrams.
    // With no questions nothing is sent, whatever is in known.
    void send(const std::vector<Question>& questions, const std::vector<Record>& known) {
        const udp::endpoint to(asio::ip::make_address_v4(MDNS_GROUP), MDNS_PORT);
        for (std::size_t at = 0; at < questions.size(); at += QUESTIONS_PER_PACKET) {
            std::vector<Question> part(
                questions.begin() + static_cast<std::ptrdiff_t>(at),
                questions.begin() + static_cast<std::ptrdiff_t>(
                                        std::min(questions.size(), at + QUESTIONS_PER_PACKET)));
            // Known answers travel with the first packet only, so that the following ones do not
            // repeat them.
            const auto packet =
                build_query(part, at == 0 ? known : std::vector<Record>{}, query_id);
            for (const auto& i : interfaces) {
                boost::system::error_code ec;
                // A socket has a single outgoing multicast interface, so it is chosen again before
                // each send. A failure skips that interface for this packet and the others still
                // get it.
                sender().set_option(asio::ip::multicast::outbound_interface(i.address), ec);
                if (!ec) sender().send_to(asio::buffer(packet), to, 0, ec);
            }
        }
    }

    // Asks for the PTR records of the browsed types, then schedules itself again. The questions
    // are gathered under the lock and sent after it is released, so callers do not wait on the
    // network.
    void query_round() {
        std::vector<Question> questions;
        std::vector<Record> known;
        {
            std::lock_guard lock(m);
            for (const auto& t : cache.types()) questions.push_back({parse_name_text(t), TYPE_PTR});
            // A one-shot querier gets its answers by unicast and keeps no shared cache
            // for others to suppress against.
            if (mode == Mode::multicast) known = cache.known_answers(Clock::now());
        }
        send(questions, known);
        // The next round comes at the doubling gap, or sooner when an answer would
        // otherwise run out first (one-shot answers live 10 s at most).
        auto next = Clock::now() + gap;
        {
            std::lock_guard lock(m);
            // For example, with a gap of 60 seconds and a PTR record just received with a TTL of
            // 50, the refresh falls due after 40 seconds and the round is brought forward to then.
            if (auto due = cache.refresh_due(Clock::now()); due && *due < next) next = *due;
        }
        query_timer.expires_at(next);
        // The gap doubles even when the round was brought forward: 1, 2, 4, 8, 16, 32, then 60
        // from there on.
        gap = std::min<std::chrono::steady_clock::duration>(gap * 2, MAX_GAP);
        query_timer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) query_round();
        });
    }

    // Drops expired records and queues the resulting events, then rearms itself. Waiters are woken
    // each time, even if nothing went, and simply test their condition again.
    void sweep() {
        sweep_timer.expires_after(SWEEP);
        sweep_timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lock(m);
                auto gone = cache.expire(Clock::now());
                events.insert(events.end(), gone.begin(), gone.end());
            }
            cv.notify_all();
            sweep();
        });
    }

    // Answers count only from port 5353 and from the link itself (RFC 6762 sections 6
    // and 11): a packet routed in from elsewhere is not a neighbour's announcement.
    bool on_link(const udp::endpoint& from) const {
        // The port test comes first, so even a loopback sender has to use the mDNS port.
        if (from.port() != MDNS_PORT || !from.address().is_v4()) return false;
        const auto a = from.address().to_v4();
        if (a.is_loopback()) return true;
        const auto bits = a.to_uint();
        // Being on any one of the chosen interfaces' subnets suffices: with a /24 mask the first
        // three bytes must agree.
        for (const auto& i : interfaces)
            if ((bits & i.netmask) == (i.address.to_uint() & i.netmask)) return true;
        return (bits & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
    }

    // The one way from the sockets into the cache. The sender is checked before the packet is
    // parsed, and queries, other opcodes and error replies are dropped before the lock is taken.
    void take(const std::uint8_t* data, std::size_t size, const udp::endpoint& from, bool unicast) {
        if (!on_link(from)) return;
        Message msg = parse_message({data, size});
        if (!msg.response() || msg.opcode() != 0 || msg.rcode() != 0) return;
        // A reply to a one-shot query repeats its id.
        if (unicast && mode == Mode::unicast && msg.id != query_id) return;
        {
            std::lock_guard lock(m);
            // The sender's address goes along because the cache limits how many instance names one
            // sender may introduce.
            auto news = cache.add(msg, Clock::now(), from.address().to_string());
            events.insert(events.end(), news.begin(), news.end());
        }
        cv.notify_all();
    }

    template <std::size_t N>
    void receive(udp::socket& s, std::array<std::uint8_t, N>& buf, udp::endpoint& from) {
        // Each completion arms the next receive, which keeps the socket listening. The packet is
        // fully handled first, because the next receive overwrites the same buffer and endpoint.
        s.async_receive_from(
            asio::buffer(buf), from,
            [this, &s, &buf, &from](const boost::system::error_code& ec, std::size_t n) {
                // A cancelled or closed socket ends the chain; other errors lose only the one
                // datagram.
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                    return;
                if (!ec) take(buf.data(), n, from, &s == &own);
                receive(s, buf, from);
            });
    }

    // Asks for what the names still lack until they are complete or the deadline passes.
    void ask(std::vector<std::string> names, Clock::time_point deadline) {
        // Recomputed on each round, so the questions follow what has arrived: first SRV and TXT,
        // then, once the SRV record names a host, that host's A and AAAA records.
        std::vector<Question> questions;
        {
            std::lock_guard lock(m);
            for (const auto& n : names)
                for (auto& q : cache.missing(n)) questions.push_back(std::move(q));
        }
        if (questions.empty() || Clock::now() >= deadline) return;
        send(questions, {});
        // The handler holds its own timer, which keeps it alive until it fires; a plain local
        // would be destroyed on return and cancel the wait.
        auto timer = std::make_shared<asio::steady_timer>(io, RESOLVE_GAP);
        timer->async_wait([this, timer, names = std::move(names),
                           deadline](const boost::system::error_code& ec) mutable {
            if (!ec) ask(std::move(names), deadline);
        });
    }
};

Browser::Browser(const std::vector<std::string>& types, const BrowseOptions& options)
    : impl_(std::make_shared<Impl>(types)) {
    // If open throws, no thread has been started and the error goes straight to the caller.
    impl_->open(options);
    impl_->start();
}

Browser::~Browser() {
    close();
}

void Browser::close() {
    impl_->stop();
}

Mode Browser::mode() const {
    return impl_->mode;
}

std::vector<std::string> Browser::names() const {
    std::lock_guard lock(impl_->m);
    return impl_->cache.names();
}

std::vector<ServiceEvent> Browser::take_events() {
    std::lock_guard lock(impl_->m);
    // Empties the list as it returns it, so each event is handed out once.
    return std::exchange(impl_->events, {});
}

std::optional<Service> Browser::resolve(const std::string& name, std::chrono::milliseconds wait) {
    auto found = resolve_all({name}, wait);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Registers the names, has the io thread ask for them, and sleeps until they are all complete, the
// browser closes or the deadline passes. An empty list returns at once.
std::vector<Service> Browser::resolve_all(const std::vector<std::string>& names,
                                          std::chrono::milliseconds wait) {
    auto& d = *impl_;
    const auto deadline = Clock::now() + wait;
    {
        std::unique_lock lock(d.m);
        if (d.closed) return {};
        // Makes the cache accept SRV and TXT records for these names even when their type is not
        // browsed. It must precede the questions, or the answers could be refused.
        for (const auto& n : names) d.cache.want_instance(n);
    }
    // Posted rather than called, because the sockets belong to the io thread.
    asio::post(d.io, [&d, names, deadline] { d.ask(names, deadline); });
    std::unique_lock lock(d.m);
    // Evaluated with the lock held. Closing counts as done, so that close does not leave a caller
    // waiting for the full time.
    auto all_complete = [&] {
        if (d.closed) return true;
        for (const auto& n : names) {
            auto s = d.cache.service(n);
            if (!s || !Cache::complete(*s)) return false;
        }
        return true;
    };
    d.cv.wait_until(lock, deadline, all_complete);
    std::vector<Service> out;
    // Looser than the wait condition: a host and one address are enough here, so a service whose
    // TXT never came is still returned after the deadline.
    for (const auto& n : names) {
        auto s = d.cache.service(n);
        if (s && !s->host.empty() && !s->addresses.empty()) out.push_back(std::move(*s));
    }
    return out;
}

std::vector<Service> browse(const std::vector<std::string>& types,
                            std::chrono::milliseconds duration,
                            std::chrono::milliseconds resolve_wait, const BrowseOptions& options) {
    Browser b(types, options);
    // Sleeps the whole duration whatever is found, so the call may take that plus resolve_wait.
    // Names first heard after the list is taken below are not resolved.
    std::this_thread::sleep_for(duration);
    auto found = b.resolve_all(b.names(), resolve_wait);
    b.close();
    return found;
}

}  // namespace elvoria::outputs::mdns
