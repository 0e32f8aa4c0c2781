#pragma once
// What every non-Sonos speaker offers: one track at a time given as a URL, transport and
// volume commands, and a state the page polls to chain the next track.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "elvoria/core/i18n.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::outputs {

inline constexpr const char* NO_GROUPS = i18n::french("pas de groupes sur cet appareil");
inline constexpr const char* UNKNOWN_DEVICE =
    i18n::french("Appareil introuvable, relancez la recherche.");

// Marks a failure where the device did not answer at all: no connection, or no reply in
// time. The playback API turns it into one sentence naming the device. A family with an
// error type of its own adds this as a second base.
class Unreachable {
  public:
    virtual ~Unreachable() = default;
};

class UnreachableError : public std::runtime_error, public Unreachable {
  public:
    using std::runtime_error::runtime_error;
};

// Marks a failure already worded for the listener in the interface language: the
// playback API passes it on as it is. Any other failure of a device (the transport's or
// the device's own words) goes to the debug log and reads as one sentence naming it.
class Said {
  public:
    virtual ~Said() = default;
};

class SaidError : public std::runtime_error, public Said {
  public:
    using std::runtime_error::runtime_error;
};

// The track one device is asked to play, built by the playback API for that device.
struct Media {
    std::string title;
    std::string artist;
    std::string album;
    double duration = 0;
    double position = 0;
    std::optional<std::string> cover;
    // The decoded-audio URL from a given second.
    std::function<std::string(double)> url_at;
    std::optional<std::string> url;
    std::optional<std::string> mime;
};

class Output {
  public:
    Output(std::string ident, std::string name, std::string host, std::string model = "");
    virtual ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    const std::string id;
    const std::string host;
    std::string name() const;
    std::string model() const;
    void set_name(std::string name);

    virtual std::string kind() const { return ""; }
    virtual bool groups() const { return false; }

    // uid, name, kind, model, ip.
    virtual Json describe() const;
    virtual void play(const Media& media) = 0;
    // "play", "pause", "stop", "seek" (seconds), "volume" (0..100); others fail.
    virtual void command(const std::string& cmd, const Json& value) = 0;
    // state, position, duration, volume (or null), ended.
    virtual Json state() = 0;

    virtual Json players();
    virtual void set_group(const std::vector<std::string>& member_uids);
    virtual Json volumes();
    virtual void set_member_volume(const std::string& member_uid, int volume);

    // Whether `found`, the same device found again, is still reached where this object
    // reaches it; a device back on another port or address needs the new object.
    virtual bool same_endpoint(const Output& found) const { return host == found.host; }
    // Called on the object kept across a rediscovery with what was found this time.
    virtual void refresh_from(const Output& found) { set_name(found.name()); }

  private:
    mutable std::mutex mutex_;
    std::string name_;
    std::string model_;
};

// Command values arrive as numbers or as their text.
double command_seconds(const Json& value);
int command_volume(const Json& value);
[[noreturn]] void unknown_command(const std::string& cmd);

// True for an IP literal (an "address:port" with one colon is cut at it) in a private,
// loopback or link-local range; host names never are.
bool is_local(std::string_view host);

// 205.9 -> "0:03:25"; negative counts as 0.
std::string _hms(std::optional<double> seconds);
// "1:02:03.5" -> 3723.5; anything unreadable is 0.
double _seconds(std::optional<std::string_view> text);

}  // namespace elvoria::outputs
