// fuzz-links: elvoria_mdns
// mDNS packets as any host on the link may send them: the reader, then the cache that
// takes in what was read, then every question a browser asks of the cache. None may
// crash, hang or read outside its input; names read must survive their text form.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "elvoria/outputs/mdns/cache.hpp"
#include "elvoria/outputs/mdns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvoria::outputs::mdns;
    auto m = parse_message({data, size});
    auto check = [](const Name& n) {
        std::size_t wire = 1;
        for (const auto& l : n) wire += l.size() + 1;
        if (wire > MAX_NAME || n.size() > MAX_LABELS) __builtin_trap();
        if (!n.empty() && parse_name_text(name_text(n)) != n) __builtin_trap();
    };
    for (const auto& q : m.questions) check(q.name);
    for (const auto& r : m.records) {
        check(r.name);
        check(r.target);
    }
    Cache cache({"_musc._tcp.local.", "_googlecast._tcp.local.", "_raop._tcp.local."});
    const auto t0 = Clock::now();
    // Read as a response whatever the flags say, so that the cache sees every packet.
    m.flags |= 0x8000;
    cache.add(m, t0);
    cache.add(m, t0 + std::chrono::milliseconds(1500));
    for (const auto& n : cache.names()) {
        (void)cache.service(n);
        (void)cache.missing(n);
    }
    (void)build_query({}, cache.known_answers(t0 + std::chrono::seconds(2)));
    cache.expire(t0 + std::chrono::milliseconds(1500) + Cache::MAX_TTL);
    if (cache.size() != 0 || !cache.names().empty()) __builtin_trap();
    return 0;
}
