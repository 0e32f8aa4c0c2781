#pragma once
// LinkPlay devices (WiiM among them) announce themselves as UPnP renderers but are driven
// through "httpapi.asp?command=". Newer ones answer over HTTPS with a self-signed
// certificate, older ones over plain HTTP; the scheme that answered is remembered.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/end_watch.hpp"
#include "elvoria/outputs/output.hpp"

namespace elvoria::outputs::linkplay {

// Where a device listens for each scheme; the schemes' own ports on real devices.
struct Ports {
    unsigned short https = 443;
    unsigned short http = 80;
};

// ASCII letters, digits and ":/._-~" pass; everything else is percent-encoded as UTF-8.
std::string linkplay_encode(std::string_view command);

struct Answer {
    std::string body;
    std::string scheme;
};
// Tries `scheme` alone, else "https" then "http". Refuses hosts outside the local
// network; certificates are not checked (these devices sign their own).
Answer linkplay_get(const std::string& host, const std::string& command, double timeout = 4.0,
                    const std::string& scheme = "", const Ports& ports = {});

// The "getStatusEx" object with "_scheme" added, or nothing for another kind of device.
std::optional<Json> linkplay_probe(const std::string& host, const Ports& ports = {});

struct PlayerStatus {
    std::string status;  // lower case
    double position = 0;
    double duration = 0;
    std::optional<int> volume;
};
// The "getPlayerStatus" answer; throws on text that is not a JSON object.
PlayerStatus parse_player_status(std::string_view text);

class LinkPlayOutput : public Output {
  public:
    LinkPlayOutput(const dlna::RendererInfo& info, const Json& status, const Ports& ports = {});

    std::string kind() const override { return "linkplay"; }
    void play(const Media& media) override;
    void command(const std::string& cmd, const Json& value) override;
    Json state() override;

    std::string scheme() const;
    static std::chrono::milliseconds seek_delay;

  private:
    std::string request(const std::string& command);

    const Ports ports_;
    mutable std::mutex mutex_;
    std::string scheme_;
    double duration_ = 0;
    EndWatch watch_;
};

// The hook into DLNA discovery: a renderer that answers the probe becomes a LinkPlay device.
dlna::Claim linkplay_claim(Ports ports = {});

}  // namespace elvoria::outputs::linkplay
