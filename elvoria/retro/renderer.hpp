#pragma once
// Retro tracks to MP3 and high-resolution files to CD-quality FLAC, kept in a disk
// cache of bounded size. SID and Amiga tunes convert in jobs that can be read while
// they run; the other kinds convert in one blocking step.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "elvoria/retro/legacy_dsp.hpp"
#include "elvoria/retro/progressive.hpp"
#include "elvoria/server/services.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"

namespace elvoria::retro {

// A converter that writes nothing for this long is taken for hung and killed.
inline constexpr std::chrono::seconds CONVERTER_STALL_LIMIT{60};

// What a one-shot tool needs to convert one track: its command, where it leaves its WAV
// and how many times that WAV is encoded end to end.
struct ToolRun {
    std::vector<std::string> argv;
    std::filesystem::path wav;
    int repeat = 1;
};

// How the renderer reaches the converters; the defaults come from the tool locations
// and the UADE bridge, tests put fakes in.
struct Converters {
    // openmpt123 rendering `track` `loops` times to the WAV `out`.
    std::function<std::vector<std::string>(const Json& track, int loops,
                                           const std::filesystem::path& out)>
        module;
    // sidplayfp rendering `seconds` of `track` to the WAV `out`.
    std::function<std::vector<std::string>(const Json& track, const std::string& clock,
                                           std::uint64_t seconds, const std::filesystem::path& out)>
        sid;
    // zxtune123, vgmstream-cli or WildMIDI, run in the legacy folder; `wav` is the
    // partial WAV the renderer expects.
    std::function<ToolRun(const Json& track, int loops, const std::filesystem::path& wav)> tool;
    // uade123 started in the background writing raw PCM, its standard error readable.
    std::function<util::Child(const Json& track, const std::filesystem::path& raw,
                              const std::filesystem::path& staging, int loop_seconds,
                              const std::vector<std::string>& extra)>
        amiga;
    // The converter's own piece number, nothing for the default piece.
    std::function<std::optional<int>(const Json& track)> player_subsong;
    // The CD-quality copy of `src` written to `dst`.
    std::function<void(const std::filesystem::path& src, const std::filesystem::path& dst)>
        cd_quality;
    // Whether a track gets a CD-quality copy.
    std::function<bool(const Json& track)> needs_compat;
};

struct Tools;
class Formats;
class UadeBridge;

// The real converters: the located tools, what openmpt123 said of itself, and UADE.
Converters default_converters(const Tools& tools, const Formats& formats, UadeBridge* uade);

// What the settings screen shows of the converters; `probe` false never waits for UADE.
Json tools_status(const Tools& tools, UadeBridge* uade, bool probe = true);

// A finished conversion, or one still running that can be read as it grows.
using RetroSource = std::variant<std::filesystem::path, std::shared_ptr<server::AudioSource>>;

class Renderer final : public server::RendererService {
  public:
    using IntReader = std::function<int()>;
    using OptionsReader = std::function<Json()>;
    using DurationCallback = std::function<void(long long id, double seconds)>;

    Renderer(std::filesystem::path cache_dir, IntReader max_mb, IntReader loop_seconds,
             OptionsReader options, IntReader hd_max_mb, Converters converters);
    // Stops the worker and the emulators; the program itself never gets here.
    ~Renderer() override;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    LegacyOptions options() const;
    std::filesystem::path output_path(const Json& track) const;
    const std::filesystem::path& legacy_dir() const { return legacy_; }
    const std::filesystem::path& hd_dir() const { return hd_; }

    RetroSource source(const Json& track) override;
    std::filesystem::path render(const Json& track);
    void warm(const Json& track, bool wait = false) override;
    bool serves_as_it_converts(const Json& track) override;
    std::shared_ptr<server::AudioSource> pcm_while_converting(const Json& track,
                                                              double seconds) override;
    std::filesystem::path compat(const Json& track) override;
    void prefetch(const std::vector<Json>& tracks, bool compat = false);

    Json usage() const;
    int clear_legacy();
    void trim();
    LegacyDsp dsp(const std::string& kind, int rate, int channels) const;

    void set_on_duration(DurationCallback cb);

    // For tests: how long progressive readers wait without progress.
    void set_stall_limits(std::chrono::milliseconds sid, std::chrono::milliseconds amiga);
    // For tests: how long a converter may go without writing before it is killed.
    void set_converter_stall(std::chrono::milliseconds limit);

    std::shared_ptr<SidJob> _start_sid(const Json& track);
    std::shared_ptr<AmigaJob> _start_amiga(const Json& track);

  private:
    struct Op {
        bool compat;
        Json track;
    };
    // One blocking conversion of an output; whoever asks meanwhile shares its outcome.
    struct Flight {
        Event done;
        std::string error;  // set before done
    };
    // At most as many converters at once as there are processors.
    class Slots {
      public:
        explicit Slots(int n) : free_(n) {}
        void acquire();
        void release();

      private:
        std::mutex m_;
        std::condition_variable cv_;
        int free_;
    };
    struct SlotHold {
        explicit SlotHold(Slots& s) : slots(s) { slots.acquire(); }
        ~SlotHold() { slots.release(); }
        Slots& slots;
    };
    std::filesystem::path output_for(const Json& track, const LegacyOptions& o) const;
    std::filesystem::path part_for(const std::filesystem::path& output, const char* suffix) const;
    template <class F>
    void start_job_thread(F&& body);
    template <class F>
    std::filesystem::path once(const std::filesystem::path& out, F&& convert);
    void remove_leftovers();
    std::filesystem::path render_module(const Json& track);
    RetroSource module_source(const Json& track);
    // Encodes openmpt123's finished WAV into `out`, readable as it is encoded.
    void encode_module(const std::filesystem::path& wav, const std::filesystem::path& out,
                       const LegacyOptions& o);
    std::filesystem::path render_tool(const Json& track);
    std::filesystem::path wait_job(const Json& track);
    void run_sid(const std::shared_ptr<SidJob>& job, LegacyOptions o,
                 std::vector<std::string> argv);
    void run_amiga(const std::shared_ptr<AmigaJob>& job, Json track, LegacyOptions o,
                   int loop_seconds, std::vector<std::string> extra);
    // Waits for the emulator, killing it once its output stops growing; false then.
    bool watch(Job& job, util::Child& process, const std::filesystem::path& output,
               std::string* err);
    void end_job(const std::shared_ptr<Job>& job, const std::vector<std::filesystem::path>& files,
                 const std::filesystem::path& staging, const std::string& error, bool pcm);
    void remove_unclaimed(const std::string& name, const std::filesystem::path& path);
    void unregister(const std::shared_ptr<Job>& job);
    void report_duration(std::optional<long long> id, double seconds);
    void encode(const std::filesystem::path& src, const std::filesystem::path& part_mp3,
                const std::filesystem::path& output, const std::string& kind,
                const LegacyOptions& o, bool raw, int repeat);
    void trim_hd();
    void work();

    std::filesystem::path cache_;
    std::filesystem::path legacy_;
    std::filesystem::path hd_;
    IntReader max_mb_;
    IntReader loop_seconds_;
    OptionsReader options_;
    IntReader hd_max_mb_;
    Converters conv_;

    mutable std::mutex guard_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::map<std::string, std::shared_ptr<Mp3Job>> encodings_;  // modules being encoded
    Slots slots_;
    std::atomic<bool> closing_{false};
    std::chrono::milliseconds converter_stall_ = CONVERTER_STALL_LIMIT;
    int instance_lock_ = -1;    // shared while we live: others then spare our partial files
    int live_job_threads_ = 0;  // finishing threads still running, under guard_
    std::condition_variable jobs_idle_;
    DurationCallback on_duration_;
    std::chrono::milliseconds sid_stall_ = SID_STALL_LIMIT;
    std::chrono::milliseconds amiga_stall_ = AMIGA_STALL_LIMIT;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Op> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace elvoria::retro
