#pragma once
// HEOS players driven through the CLI: one command connection shared by every player of
// the household (each exchange atomic), one event connection feeding the players'
// progress, state, volume and playback errors. Seeking restarts the stream at a second.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elvoria/outputs/end_watch.hpp"
#include "elvoria/outputs/output.hpp"
#include "elvoria/outputs/registry.hpp"

namespace elvoria::outputs::heos {

inline constexpr const char* HEOS_ST = "urn:schemas-denon-com:device:ACT-Denon:1";
inline constexpr unsigned short HEOS_PORT = 1255;
inline constexpr double HEOS_TIMEOUT = 10.0;

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A failed exchange, with the socket's or the device's own words for the debug log; the
// player turns it into one sentence naming itself.
class HeosError : public std::runtime_error {
  public:
    enum class Kind { unreachable, unreadable, oversize, refused };
    HeosError(Kind kind_, const std::string& detail) : std::runtime_error(detail), kind(kind_) {}
    const Kind kind;
};

// No connection, no answer in time, or the connection cut before the answer.
class HeosUnreachable : public HeosError, public Unreachable {
  public:
    explicit HeosUnreachable(const std::string& detail) : HeosError(Kind::unreachable, detail) {}
};

// "pid=12&state=play" -> {pid: "12", state: "play"}; values percent-decoded.
std::map<std::string, std::string> heos_message(std::optional<std::string_view> text);
// One command line, CR LF included.
std::string heos_line(const std::string& command, const Attrs& attrs);
// One reply or event line as a JSON object; throws on anything else.
Json heos_parse(std::string_view line);

class HeosConnection {
  public:
    HeosConnection(const std::string& host, unsigned short port = HEOS_PORT,
                   double timeout = HEOS_TIMEOUT);
    ~HeosConnection();
    HeosConnection(const HeosConnection&) = delete;
    HeosConnection& operator=(const HeosConnection&) = delete;

    void send(const std::string& command, const Attrs& attrs = {});
    // The next JSON object; "HEOS : connexion fermée" when the device closed.
    Json read();
    // 0: reads wait for as long as it takes.
    void set_timeout(double seconds);
    // Safe from another thread: a pending read returns.
    void close();

  private:
    std::atomic<int> fd_{-1};
    std::string buffer_;
};

// The latest event values of one player.
struct PlayerStatus {
    std::optional<double> position;
    std::optional<double> duration;
    std::optional<std::string> state;
    std::optional<int> volume;
    // A group's own level: its leader's player level is not the group's.
    std::optional<int> group_volume;
    std::optional<std::string> error;
};

struct Reply {
    std::map<std::string, std::string> message;
    Json payload;  // null when the reply has none
};

// The pieces of a HEOS stream, for the connections and the fuzzer alike.
// The next line that is not blank, CR LF or LF removed; nothing until one is whole.
std::optional<std::string> heos_take_line(std::string& buffer);
// An event line ("event/player_...", or "event/group_volume_changed" under the group's id,
// which is its leader's) into the statuses of the player it names.
void heos_apply_event(std::map<std::string, PlayerStatus>& status, const Json& line);
// A reply line (one whose "heos" is an object); throws the device's own text when its
// result is not "success".
Reply heos_reply(const Json& reply);

struct Player {
    std::string pid, name, model, ip;
};
struct Group {
    std::string gid, name;
    std::vector<std::pair<std::string, std::string>> players;  // pid, name
};
// The payloads of "player/get_players" and "group/get_groups"; entries without an id
// are left out.
std::vector<Player> heos_players(const Json& payload);
std::vector<Group> heos_groups(const Json& payload);

class HeosSystem {
  public:
    // Opens the command connection (its failure is the caller's) and starts the events.
    explicit HeosSystem(std::string host, unsigned short port = HEOS_PORT);
    ~HeosSystem();
    HeosSystem(const HeosSystem&) = delete;
    HeosSystem& operator=(const HeosSystem&) = delete;

    const std::string host;
    const unsigned short port;

    Reply command(const std::string& command, const Attrs& attrs = {});
    void close();
    bool closed() const;

    std::optional<PlayerStatus> status(const std::string& pid) const;
    void reset_status(const std::string& pid);
    // The play state the last event told, while events are heard; nothing otherwise.
    std::optional<std::string> pushed_state(const std::string& pid) const;
    // Drops the told play state, before a command that changes it.
    void forget_state(const std::string& pid);
    // Removes and returns the pending playback error.
    std::optional<std::string> take_error(const std::string& pid);
    void store_volume(const std::string& pid, int volume, bool group = false);
    // Whether the event connection has registered (tests wait for it).
    bool events_ready() const;

    // Reconnection pause of the event connection.
    static std::chrono::milliseconds event_retry;
    // How long the command connection waits to connect, send or read a reply.
    static std::atomic<double> command_timeout;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::mutex command_mutex_;
    std::unique_ptr<HeosConnection> connection_;
};

class HeosOutput : public Output {
  public:
    HeosOutput(std::string pid, std::string name, std::string host, std::string model,
               std::vector<std::string> members, std::shared_ptr<HeosSystem> system);

    const std::string pid;
    std::string kind() const override { return "heos"; }
    bool groups() const override { return true; }
    Json describe() const override;
    void play(const Media& media) override;
    void command(const std::string& cmd, const Json& value) override;
    Json state() override;
    Json players() override;
    void set_group(const std::vector<std::string>& member_uids) override;
    Json volumes() override;
    void set_member_volume(const std::string& member_uid, int volume) override;
    void refresh_from(const Output& found) override;

    std::vector<std::string> members() const;

  private:
    // The requests themselves, failing with the exchange's own error.
    void play_now(const Media& media);
    void command_now(const std::string& cmd, const Json& value);
    Json state_now();
    Json players_now();
    Json volumes_now();

    std::shared_ptr<HeosSystem> system() const;
    void start_stream(const std::string& url, double offset);

    mutable std::mutex mutex_;
    std::vector<std::string> members_;
    std::shared_ptr<HeosSystem> system_;
    std::optional<Media> media_;
    double offset_ = 0;
    EndWatch watch_;
};

class HeosDiscovery {
  public:
    // Finds the hosts answering the HEOS search target; SSDP by default.
    using Search = std::function<std::vector<std::string>(double timeout)>;
    explicit HeosDiscovery(Search search = {}, unsigned short port = HEOS_PORT);

    Devices discover(double timeout = 3.0);
    // The devices of the current system; nothing without one.
    std::optional<Devices> outputs();
    // The addresses of every player the system lists.
    std::vector<std::string> player_hosts();
    void stop();

  private:
    std::shared_ptr<HeosSystem> current() const;
    Search search_;
    unsigned short port_;
    mutable std::mutex mutex_;
    std::shared_ptr<HeosSystem> system_;
};

// The hosts of SSDP answers to HEOS_ST that are on the local network.
std::vector<std::string> heos_hosts(double timeout);

Family heos_family(std::shared_ptr<HeosDiscovery> discovery = nullptr);

}  // namespace elvoria::outputs::heos
