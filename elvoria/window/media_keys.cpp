/*
 * Offers the player on the D-Bus session bus through the MPRIS interfaces, so that desktop media
 * keys and panels can control it and show the track. update stores the latest NowPlaying under a
 * mutex and works out what changed; the signals are then sent on the main context saved by the
 * constructor. In the other direction, on_method and on_set turn bus calls into named commands,
 * with times in seconds, and on_get answers from the stored values. Queued announcements hold the
 * shared State only weakly, so one that runs after its destruction does nothing.
 */
#include "elvoria/window/media_keys.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace elvoria::window {

namespace {

constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
constexpr const char* ROOT_IFACE = "org.mpris.MediaPlayer2";
constexpr const char* PLAYER_IFACE = "org.mpris.MediaPlayer2.Player";
constexpr const char* NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// GDBus checks incoming calls against this text before the handlers run, so a new method or
// property must be added here as well as in the code. The order counts too: the constructor
// registers the interfaces by index, 0 and 1.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

using Clock = std::chrono::steady_clock;

// Gives a track its D-Bus object path: 42 becomes "/org/elvoria/track/42" and -5 becomes
// "/org/elvoria/track/t5", where the t keeps it apart from track 5. SetPosition compares these
// paths to recognise stale requests.
std::string track_path(long long id) {
    if (id == 0) return NO_TRACK;
    // Temporary tracks have negative ids; object paths allow letters and digits only.
    return id > 0 ? "/org/elvoria/track/" + std::to_string(id)
                  : "/org/elvoria/track/t" + std::to_string(-id);
}

// MPRIS counts time in microseconds, so 1.5 gives 1500000. NaN and infinity have no integer value
// to round to and become 0, as do negative times.
gint64 micros(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    return static_cast<gint64>(std::llround(seconds * 1e6));
}

}  // namespace

// The mutex guards now, reported and on_command; the other fields are filled by the constructor
// and released by the destructor. Methods ending in _locked expect the caller to hold the mutex,
// while command takes it itself and must not be called with it held.
struct MediaKeys::State {
    std::mutex mutex;
    NowPlaying now;
    // The moment at which now.position was reported. The clock is steady, so a change of the
    // system time does not move the track.
    Clock::time_point reported = Clock::now();
    std::string bus_name, desktop_entry;
    Command on_command;
    GDBusConnection* connection = nullptr;
    guint owner = 0;
    guint registrations[2] = {0, 0};
    GDBusNodeInfo* info = nullptr;
    GMainContext* context = nullptr;  // where the bus calls and our signals run

    // The position now, moving on by itself while playing.
    double position_locked() const {
        // Reported at 10 and asked 3 seconds later, a playing track stands at 13, or at 12 if that
        // is its length. A length of 0 sets no upper limit.
        double p = now.position;
        if (now.status == "Playing")
            p += std::chrono::duration<double>(Clock::now() - reported).count();
        if (now.length > 0 && p > now.length) p = now.length;
        return p < 0 ? 0 : p;
    }

    // Empty fields are left out, and without a track only mpris:trackid remains, holding the
    // NoTrack path.
    GVariant* metadata_locked() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "mpris:trackid",
                              g_variant_new_object_path(track_path(now.track_id).c_str()));
        if (now.track_id != 0) {
            if (now.length > 0)
                g_variant_builder_add(&b, "{sv}", "mpris:length",
                                      g_variant_new_int64(micros(now.length)));
            if (!now.title.empty())
                g_variant_builder_add(&b, "{sv}", "xesam:title",
                                      g_variant_new_string(now.title.c_str()));
            if (!now.album.empty())
                g_variant_builder_add(&b, "{sv}", "xesam:album",
                                      g_variant_new_string(now.album.c_str()));
            if (!now.artist.empty()) {
                // MPRIS defines the artist as a list, so the single text goes out as an array of
                // one.
                const gchar* artists[] = {now.artist.c_str(), nullptr};
                g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
            }
            if (!now.art_url.empty())
                g_variant_builder_add(&b, "{sv}", "mpris:artUrl",
                                      g_variant_new_string(now.art_url.c_str()));
        }
        return g_variant_builder_end(&b);
    }

    // Serves both on_get and emit_changed, so that a value read and a value announced come from
    // the same place. The result is a floating GVariant that its receiver takes over; an unknown
    // name gives nullptr.
    GVariant* property_locked(const std::string& iface, const std::string& name) const {
        if (iface == ROOT_IFACE) {
            if (name == "CanQuit" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
            if (name == "CanRaise") return g_variant_new_boolean(TRUE);
            if (name == "Identity") return g_variant_new_string("Elvoria");
            if (name == "DesktopEntry") return g_variant_new_string(desktop_entry.c_str());
            if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
                return g_variant_new_strv(nullptr, 0);
            return nullptr;
        }
        const bool loaded = now.track_id != 0;
        if (name == "PlaybackStatus") return g_variant_new_string(now.status.c_str());
        if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate")
            return g_variant_new_double(1.0);
        if (name == "Metadata") return metadata_locked();
        if (name == "Volume") return g_variant_new_double(now.volume);
        if (name == "Position") return g_variant_new_int64(micros(position_locked()));
        if (name == "CanGoNext") return g_variant_new_boolean(now.can_next);
        if (name == "CanGoPrevious") return g_variant_new_boolean(now.can_previous);
        if (name == "CanPlay" || name == "CanPause") return g_variant_new_boolean(loaded);
        if (name == "CanSeek") return g_variant_new_boolean(loaded && now.length > 0);
        if (name == "CanControl") return g_variant_new_boolean(TRUE);
        return nullptr;
    }

    void command(const std::string& name, double value) {
        Command cmd;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock and called without it, because the callback may lead back to
            // update, which takes the same mutex.
            cmd = on_command;
        }
        if (cmd) cmd(name, value);
    }
};

namespace {

using State = MediaKeys::State;

// Every path must answer the invocation exactly once, even when nothing is done, or the caller
// waits until its timeout.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
               gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string m = method;
    if (std::string(iface) == ROOT_IFACE) {
        if (m == "Raise") state->command("raise", 0);
        // Quit is refused by CanQuit; the call is still answered.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    static const std::pair<const char*, const char*> simple[] = {
        {"Next", "next"},           {"Previous", "previous"}, {"Pause", "pause"},
        {"PlayPause", "playpause"}, {"Stop", "stop"},         {"Play", "play"}};
    for (const auto& [dbus, name] : simple) {
        if (m == dbus) {
            state->command(name, 0);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
    }
    if (m == "Seek") {
        gint64 offset = 0;
        g_variant_get(params, "(x)", &offset);
        // Seek is relative and may go backwards: an offset of -5000000 is passed on as -5 seconds.
        state->command("seek", static_cast<double>(offset) / 1e6);
    } else if (m == "SetPosition") {
        const gchar* track = nullptr;
        gint64 position = 0;
        // "&o" borrows the path from params, so it must not be freed or used after this call.
        g_variant_get(params, "(&ox)", &track, &position);
        bool current;
        double length;
        {
            std::lock_guard lock(state->mutex);
            current = track_path(state->now.track_id) == track;
            length = state->now.length;
        }
        // Stale requests for a track that has moved on are ignored, as the interface asks.
        if (current && position >= 0 && (length <= 0 || position <= micros(length)))
            state->command("position", static_cast<double>(position) / 1e6);
    } else {
        // Of the declared methods, only OpenUri is left to reach this branch.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                              "Opening addresses is not supported");
        return;
    }
    // An ignored SetPosition ends here too: its caller gets an empty success, not an error.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                 const gchar* name, GError** error, gpointer data) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    GVariant* v = state->property_locked(iface, name);
    // GDBus expects either a value or an error that is set, so null must not be returned alone.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return v;
}

// A new volume is only passed on as a command. The stored value changes when the player reports it
// through update, which then announces it.
gboolean on_set(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                GVariant* value, GError** error, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (std::string(name) == "Volume") {
        double v = g_variant_get_double(value);
        if (!std::isfinite(v)) v = 0;
        // Limits the volume to 0 to 1: 1.7 is sent as 1 and -0.2 as 0.
        state->command("volume", v < 0 ? 0 : v > 1 ? 1 : v);
        return TRUE;
    }
    if (std::string(name) == "Rate") return TRUE;  // only 1.0 exists
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only", name);
    return FALSE;
}

const GDBusInterfaceVTable VTABLE = {on_method, on_get, on_set, {nullptr}};

// Reads the values now and not when update ran, so an announcement that waited in the queue
// carries the latest state.
void emit_changed(State* state, const std::vector<std::string>& names, bool seeked) {
    if (!state->connection) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    gint64 position = 0;
    {
        std::lock_guard lock(state->mutex);
        for (const auto& n : names) {
            if (GVariant* v = state->property_locked(PLAYER_IFACE, n))
                g_variant_builder_add(&changed, "{sv}", n.c_str(), v);
        }
        position = micros(state->position_locked());
    }
    // Sent after the lock is released. g_variant_new uses up the builder, and the nullptr stands
    // for an empty list of invalidated properties.
    g_dbus_connection_emit_signal(
        state->connection, nullptr, OBJECT_PATH, "org.freedesktop.DBus.Properties",
        "PropertiesChanged", g_variant_new("(sa{sv}as)", PLAYER_IFACE, &changed, nullptr), nullptr);
    if (seeked)
        g_dbus_connection_emit_signal(state->connection, nullptr, OBJECT_PATH, PLAYER_IFACE,
                                      "Seeked", g_variant_new("(x)", position), nullptr);
}

struct Announcement {
    std::weak_ptr<State> state;
    std::vector<std::string> names;
    bool seeked;
};

}  // namespace

// Construct this on the thread whose main loop is to serve the bus, since registered objects
// receive their calls in that thread's default context. When the bus cannot be reached the
// constructor returns early; update then still stores the state, and emit_changed sends nothing.
MediaKeys::MediaKeys(std::string bus_name, std::string desktop_entry, Command on_command)
    : state_(std::make_shared<State>()) {
    state_->bus_name = "org.mpris.MediaPlayer2." + bus_name;
    state_->desktop_entry = std::move(desktop_entry);
    state_->on_command = std::move(on_command);
    state_->info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    state_->context = g_main_context_ref_thread_default();
    // A connection of our own rather than the shared one: the shared connection ends
    // the whole process when the bus goes away, which a music player must survive.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    state_->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!state_->connection) return;
    g_dbus_connection_set_exit_on_close(state_->connection, FALSE);
    // The handlers get State as a raw pointer that keeps nothing alive, so the objects must be
    // unregistered before State goes, as the destructor does.
    for (int i = 0; i < 2; ++i)
        state_->registrations[i] = g_dbus_connection_register_object(
            state_->connection, OBJECT_PATH, state_->info->interfaces[i], &VTABLE, state_.get(),
            nullptr, nullptr);
    // The name is requested last, so that a client that sees it appear finds the objects already
    // in place.
    state_->owner = g_bus_own_name_on_connection(state_->connection, state_->bus_name.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// The callback is cleared first, so that a bus call handled from then on finds no command to run.
// Objects and name go before the connection they were registered on, and the checks for null and
// zero cover a constructor that returned early.
MediaKeys::~MediaKeys() {
    {
        std::lock_guard lock(state_->mutex);
        state_->on_command = nullptr;
    }
    if (state_->connection)
        for (guint id : state_->registrations)
            if (id) g_dbus_connection_unregister_object(state_->connection, id);
    if (state_->owner) g_bus_unown_name(state_->owner);
    if (state_->connection) g_object_unref(state_->connection);
    if (state_->info) g_dbus_node_info_unref(state_->info);
    if (state_->context) g_main_context_unref(state_->context);
}

void MediaKeys::update(const NowPlaying& next) {
    auto* note = new Announcement{state_, {}, false};
    {
        std::lock_guard lock(state_->mutex);
        NowPlaying& now = state_->now;
        // Where the old report puts the player by now, so it must be read before now is replaced.
        // If 42 is expected, a report of 44 for the same track is more than 1.5 seconds off and
        // counts as a seek, while 43 passes as ordinary drift.
        const double expected = state_->position_locked();
        if (now.status != next.status) note->names.push_back("PlaybackStatus");
        if (now.track_id != next.track_id || now.title != next.title || now.artist != next.artist ||
            now.album != next.album || now.art_url != next.art_url || now.length != next.length)
            note->names.push_back("Metadata");
        if (now.volume != next.volume) note->names.push_back("Volume");
        if (now.can_next != next.can_next) note->names.push_back("CanGoNext");
        if (now.can_previous != next.can_previous) note->names.push_back("CanGoPrevious");
        // These depend on whether a track is loaded and on its length, so a length that becomes
        // known later announces CanSeek again.
        if ((now.track_id != 0) != (next.track_id != 0) || now.length != next.length)
            note->names.insert(note->names.end(), {"CanPlay", "CanPause", "CanSeek"});
        // A jump of the same track is a seek; listeners re-read Position only on Seeked.
        note->seeked = now.track_id == next.track_id && std::fabs(expected - next.position) > 1.5;
        // Position and time are replaced under one lock, since position_locked adds the time
        // elapsed to the position it belongs to.
        now = next;
        state_->reported = Clock::now();
    }
    // An ordinary progress report ends here: the stored position is refreshed and nothing is sent.
    if (note->names.empty() && !note->seeked) {
        delete note;
        return;
    }
    // Runs the callback at once if this thread can own the context, and otherwise queues it. The
    // lock has to be released by now, because emit_changed takes the same mutex. The destroy
    // notify frees the note in both cases.
    g_main_context_invoke_full(
        state_->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* n = static_cast<Announcement*>(data);
            if (auto state = n->state.lock()) emit_changed(state.get(), n->names, n->seeked);
            return G_SOURCE_REMOVE;
        },
        note, [](gpointer data) { delete static_cast<Announcement*>(data); });
}

}  // namespace elvoria::window
