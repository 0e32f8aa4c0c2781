#pragma once
// A UPnP media renderer given one track at a time through AVTransport, its volume
// through RenderingControl. The end of a track is the renderer stopping after it played
// our URL to its end, with no grace: play() forgets the old stream before setting the new
// one. Other control points share the renderer: one stopping it midway is no end, and one
// that loaded its own URL has taken the renderer over (state says `taken`).

#include <chrono>
#include <cstdint>
#include <mutex>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/output.hpp"

namespace elvoria::outputs::dlna {

class DlnaOutput : public Output {
  public:
    explicit DlnaOutput(const RendererInfo& info);
    std::string kind() const override { return "dlna"; }

    void play(const Media& media) override;
    void command(const std::string& cmd, const Json& value) override;
    Json state() override;
    bool same_endpoint(const Output& found) const override;

    // How close to the track's length a stop must come to count as its end.
    static constexpr double END_SLACK = 5.0;

    // How play() waits for "PLAYING" before seeking into the track.
    std::chrono::milliseconds start_poll{300};
    std::chrono::milliseconds start_wait{10000};
    std::chrono::milliseconds ready_wait{3000};

  protected:
    const Service avt_;
    const std::optional<Service> rc_;

  private:
    std::mutex mutex_;
    bool seen_playing_ = false;
    bool user_stop_ = false;
    double duration_ = 0;
    // The length the renderer still reported for the track before ours, until it says
    // another: a renderer that has not opened the new stream yet keeps the old one.
    double stale_duration_ = -1;
    // The URL we gave, and where the renderer last was in it and whether it moved on.
    std::string url_;
    double last_position_ = 0;
    bool last_playing_ = false;
    std::chrono::steady_clock::time_point last_seen_{};
    // Bumped by play(): a state read that began before it cannot mark the new track played.
    std::uint64_t stream_ = 0;
};

class MusicCastOutput : public DlnaOutput {
  public:
    explicit MusicCastOutput(const RendererInfo& info);
    std::string kind() const override { return "musiccast"; }
    // Wakes the device from standby, then plays as any renderer.
    void play(const Media& media) override;

    const std::string yxc;
};

}  // namespace elvoria::outputs::dlna
