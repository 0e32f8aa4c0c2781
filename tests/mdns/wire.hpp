#pragma once
// Builds DNS packets byte by byte, so that a test can say exactly what lies on the wire:
// where a name is compressed, what a length claims, where the packet stops.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elvoria::testing {

struct Wire {
    std::vector<std::uint8_t> b;

    std::size_t size() const { return b.size(); }
    Wire& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Wire& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xFF); }
    Wire& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
    }
    Wire& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A response header (or a query when `flags` says so).
    Wire& header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
                 std::uint16_t flags = 0x8400, std::uint16_t id = 0) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Labels, then either a pointer to `to` or the root. Returns where the name began.
    std::size_t name(const std::vector<std::string>& labels,
                     std::optional<std::uint16_t> to = std::nullopt) {
        std::size_t at = b.size();
        for (const auto& l : labels) u8(static_cast<std::uint8_t>(l.size())).raw(l);
        if (to)
            u16(static_cast<std::uint16_t>(0xC000 | *to));
        else
            u8(0);
        return at;
    }
    // Type, class and TTL after a name; returns where the data length goes.
    std::size_t rr(std::uint16_t type, std::uint32_t ttl, bool flush = false) {
        u16(type).u16(static_cast<std::uint16_t>(flush ? 0x8001 : 0x0001)).u32(ttl);
        std::size_t at = b.size();
        u16(0);
        return at;
    }
    // Writes the data length as the bytes written since `rr`, or as `claim`.
    void end(std::size_t at, std::optional<std::uint16_t> claim = std::nullopt) {
        std::size_t n = claim ? *claim : b.size() - at - 2;
        b[at] = static_cast<std::uint8_t>(n >> 8);
        b[at + 1] = static_cast<std::uint8_t>(n & 0xFF);
    }
    void count(int section, std::uint16_t n) {  // 0 questions .. 3 additional
        b[4 + 2 * section] = static_cast<std::uint8_t>(n >> 8);
        b[5 + 2 * section] = static_cast<std::uint8_t>(n & 0xFF);
    }

    // Whole records, names uncompressed.
    void ptr(const std::vector<std::string>& owner, const std::vector<std::string>& target,
             std::uint32_t ttl = 4500) {
        name(owner);
        auto at = rr(12, ttl);
        name(target);
        end(at);
    }
    void srv(const std::vector<std::string>& owner, const std::vector<std::string>& host,
             std::uint16_t port, std::uint32_t ttl = 120, bool flush = true) {
        name(owner);
        auto at = rr(33, ttl, flush);
        u16(0).u16(0).u16(port);
        name(host);
        end(at);
    }
    void txt(const std::vector<std::string>& owner, const std::vector<std::string>& strings,
             std::uint32_t ttl = 4500, bool flush = true) {
        name(owner);
        auto at = rr(16, ttl, flush);
        for (const auto& s : strings) u8(static_cast<std::uint8_t>(s.size())).raw(s);
        end(at);
    }
    void a(const std::vector<std::string>& owner, std::array<std::uint8_t, 4> ip,
           std::uint32_t ttl = 120, bool flush = true) {
        name(owner);
        auto at = rr(1, ttl, flush);
        for (auto x : ip) u8(x);
        end(at);
    }
};

}  // namespace elvoria::testing
