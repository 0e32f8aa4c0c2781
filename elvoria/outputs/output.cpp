/*
 * Gives speakers their common base: an identity, a name that rediscovery can change, and refusals
 * of grouping that stand until a derived class overrides them. Beside it are readers for command
 * values and clock-style times, and a test for local IP literals. An unreadable command value
 * throws, while an unreadable time counts as 0. The name and model are read under mutex_; id and
 * host are const and need no lock.
 */
#include "elvoria/outputs/output.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "elvoria/server/net.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs {

Output::Output(std::string ident, std::string name, std::string host, std::string model)
    : id(std::move(ident)),
      host(std::move(host)),
      name_(std::move(name)),
      model_(std::move(model)) {}

std::string Output::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

std::string Output::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

void Output::set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

Json Output::describe() const {
    return Json{{"uid", id}, {"name", name()}, {"kind", kind()}, {"model", model()}, {"ip", host}};
}

Json Output::players() {
    throw SaidError(tr(NO_GROUPS));
}
void Output::set_group(const std::vector<std::string>&) {
    throw SaidError(tr(NO_GROUPS));
}
Json Output::volumes() {
    throw SaidError(tr(NO_GROUPS));
}
void Output::set_member_volume(const std::string&, int) {
    throw SaidError(tr(NO_GROUPS));
}

double command_seconds(const Json& value) {
    std::optional<double> n;
    if (value.is_number()) n = value.get<double>();
    if (value.is_string()) n = util::parse_double(util::trim(value.get<std::string>()));
    // A null, boolean, array or object leaves n empty and fails here, as unreadable text does.
    if (!n || !std::isfinite(*n)) throw SaidError(tr("position illisible"));
    return *n;
}

int command_volume(const Json& value) {
    // NaN and infinities have already thrown, and the limits come before the cast so that it stays
    // in range: 55.9 gives 55, 140 gives 100.
    double v = command_seconds(value);
    if (v < 0) v = 0;
    if (v > 100) v = 100;
    return static_cast<int>(v);
}

void unknown_command(const std::string& cmd) {
    throw SaidError(tr("commande inconnue : {name}", {{"name", cmd}}));
}

bool is_local(std::string_view host) {
    std::string text(host);
    // A single colon separates address and port; an IPv6 literal has at least two and stays whole.
    if (std::count(text.begin(), text.end(), ':') == 1) text.resize(text.find(':'));
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return false;
    // Carrier-grade NAT space is shared with strangers: not this household.
    auto shared = [](const boost::asio::ip::address_v4& a) {
        // The mask keeps the top 10 bits: a first octet of 100, then a second from 64 to 127.
        return (a.to_uint() & 0xFFC00000u) == 0x64400000u;
    };
    if (address.is_v4() && shared(address.to_v4())) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped() &&
        shared(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())))
        return false;
    return server::is_allowed_client(address.to_string());
}

std::string _hms(std::optional<double> seconds) {
    double s = seconds.value_or(0);
    if (!std::isfinite(s) || s < 0) s = 0;
    // Far beyond any track; keeps the cast defined.
    if (s > 3.6e12) s = 3.6e12;
    // Fractions are dropped, not rounded: 3725.9 becomes 3725 and prints as 1:02:05.
    auto whole = static_cast<long long>(s);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    return buffer;
}

double _seconds(std::optional<std::string_view> text) {
    if (!text || text->empty()) return 0;
    double total = 0;
    for (const auto& field : util::split(*text, ':')) {
        auto n = util::parse_double(util::trim(field));
        if (!n) return 0;
        // Each further field moves the earlier ones up by 60: "1:02:03.5" runs 1, 62, 3723.5.
        total = total * 60 + *n;
    }
    return std::isfinite(total) ? total : 0;
}

}  // namespace elvoria::outputs
