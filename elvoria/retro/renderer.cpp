/*
 * Turns a track into a finished file in the cache, or into a source that reads the conversion
 * while it is still under way. Modules, tool kinds and CD-quality copies go through once(), which
 * merges simultaneous requests for one output; SID and Amiga tunes run as jobs on detached
 * threads, found in jobs_ by output name. Both ways take a converter slot, judge what the
 * converter left and rename a partial file at the end, so that a final name stands for a whole
 * file. guard_ covers jobs, flights, encodings and stall limits, queue_mutex_ the prefetch queue.
 * A job's error is settled before its events are set, and the destructor waits for the threads
 * because they use the members.
 */
#include "elvoria/retro/renderer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/mp3_encode.hpp"
#include "elvoria/retro/render_cache.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/retro/wav_check.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MB = 1048576;
constexpr std::chrono::seconds MODULE_TIMEOUT{300};
constexpr std::chrono::seconds TOOL_TIMEOUT{900};
// Above the 44 bytes of a plain WAV header, so a module that left a bare header fails on size
// alone.
constexpr std::uint64_t MODULE_MIN_BYTES = 64;
// render_tool judges a run by its file and not by its exit code; this floor is the first of its
// tests.
constexpr std::uint64_t TOOL_MIN_BYTES = 1024;
// How often watch() looks at the output's size, hence also how late it may notice an exit or a
// shutdown.
constexpr std::chrono::milliseconds WATCH_POLL{100};
// Beyond its converter's own limit, what a conversion may still take: waiting for a
// free converter, encoding the MP3.
constexpr std::chrono::minutes ENCODE_MARGIN{20};
// Bounds the wait in wait_job; the emulator itself is given loop_seconds.
constexpr std::chrono::seconds AMIGA_MAX_SECONDS{1200};
// Held shared by every running instance, in the cache folder.
constexpr const char* INSTANCE_LOCK = "instances.lock";
// Another running instance may be writing partial files: only those this old are theirs
// no longer (every live converter writes far more often).
constexpr auto ORPHAN_AGE = std::chrono::minutes(30);

// hardware_concurrency() may return 0 when the count is unknown; with no slot at all, acquire()
// would wait forever.
int processor_count() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A missing kind, or one that is not a string, reads as "audio", which is neither a module, a SID
// nor an Amiga tune.
std::string kind_of_track(const Json& t) {
    auto it = t.find("kind");
    return it != t.end() && it->is_string() ? it->get<std::string>() : "audio";
}

bool is_tool_kind(const std::string& k) {
    return TOOL_KINDS.count(k) > 0;
}

// A missing file counts as an empty one, so a comparison with a minimum size needs no separate
// test that the file exists.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Must not throw: the Cleanup destructors call it, possibly while an exception is already on its
// way. A file that does not exist is no error either.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

// A converter can exit 0 and leave a header with no audio behind (openmpt123 does on
// files it cannot read): that is a failure, not a silent MP3.
bool holds_audio(const fs::path& wav, bool raw) {
    // An exception from pcm_info counts as no audio, which gives callers a single answer to test.
    try {
        return pcm_info(wav, raw).frames > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The WAV's header and its length agree: a converter that ran out of room (sidplayfp
// exits 0 then) leaves a data chunk longer than the file, or one never filled in.
// `strict` also refuses a length left open or zero.
bool wav_whole(const fs::path& wav, bool strict) {
    // Works on the first 4096 bytes: the header of the data chunk has to lie within them, or the
    // file is refused. A shorter file shrinks `head` to what was read, so that the bounds below
    // hold.
    std::ifstream in(wav, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
        return false;
    // RIFF sizes are little-endian. The step through unsigned char keeps a byte of 0x80 or more
    // from being sign-extended over the others. The caller makes sure that four bytes remain at
    // `at`.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(head[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 3])) << 24;
    };
    // The chunks begin after "RIFF", the four-byte size and "WAVE".
    std::size_t at = 12;
    while (at + 8 <= head.size()) {
        const std::uint32_t size = u32(at + 4);
        if (head.compare(at, 4, "data") == 0) {
            // Zero, or a value at the very top of the 32-bit range, is taken as a length that was
            // never filled in rather than as a real one.
            const bool open = size == 0 || size >= 0xFFFFFF00u;
            if (open) return !strict;
            // With the usual header the data chunk sits at 36, so a size of 88200 needs a file of
            // at least 36 + 8 + 88200 = 88244 bytes. A longer file passes, since other chunks may
            // follow the audio.
            return size_or_zero(wav) >= at + 8 + size;
        }
        // Chunks are padded to an even length: a 16-byte "fmt " chunk moves `at` from 12 to 36,
        // one of 5 bytes would move it by 14.
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return false;
}

namespace {

// Converters that run out of room mostly exit 0 and leave a short file that looks whole
// (openmpt123 even fixes up its header): a disk left without room says it was cut.
constexpr std::uint64_t ROOM_MARGIN = 64 * 1024;

// Counts the blocks open to ordinary users on the file's own disk. With blocks of 4096 bytes, 15
// free ones (61440 bytes) are too few and 16 (65536) are enough. When the system gives no answer
// the disk is not held to be full.
bool out_of_room(const fs::path& file) {
    struct statvfs st {};
    if (::statvfs(file.parent_path().c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < ROOM_MARGIN;
}

std::string no_room() {
    return std::strerror(ENOSPC);
}

// Nothing for a missing or non-integer id; report_duration then skips the callback.
std::optional<long long> track_id(const Json& t) {
    auto it = t.find("id");
    if (it == t.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

// An unknown length is 0, so render_tool reports the measured one as soon as it exceeds a second.
double recorded_duration(const Json& t) {
    auto it = t.find("duration");
    return it != t.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string track_path(const Json& t) {
    auto it = t.find("path");
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The readers are called without a test for emptiness, so an empty one is replaced here: 1024 MB
// of conversions, 300 s per Amiga tune, 2048 MB of CD-quality copies. They are called again at
// each use, which lets a changed setting take effect without a new Renderer.
Renderer::Renderer(fs::path cache_dir, IntReader max_mb, IntReader loop_seconds,
                   OptionsReader options, IntReader hd_max_mb, Converters converters)
    : cache_(std::move(cache_dir)),
      legacy_(cache_ / "legacy"),
      hd_(cache_ / "hd"),
      max_mb_(max_mb ? std::move(max_mb) : [] { return 1024; }),
      loop_seconds_(loop_seconds ? std::move(loop_seconds) : [] { return 300; }),
      options_(options ? std::move(options) : [] { return Json(); }),
      hd_max_mb_(hd_max_mb ? std::move(hd_max_mb) : [] { return 2048; }),
      conv_(std::move(converters)),
      slots_(processor_count()) {
    // These two throw when a folder cannot be made, before the worker thread exists.
    fs::create_directories(legacy_);
    fs::create_directories(hd_);
    // Older versions kept their conversions directly in the cache folder.
    std::error_code ec;
    // Looks at the top level alone; the two subfolders are not regular files and stay. The lock
    // file must stay too: other instances hold their lock on that very file, and a new one under
    // the same name would make the next instance believe itself alone.
    for (fs::directory_iterator it(cache_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2) && it->path().filename() != INSTANCE_LOCK)
            fs::remove(it->path(), e2);
    }
    // Before the worker starts, so that no partial file of this instance can be among those
    // removed.
    remove_leftovers();
    worker_ = std::thread([this] { work(); });
}

// The order matters: first the worker, which can start jobs, then the jobs. With the queue
// emptied, the worker leaves after the track it has in hand.
Renderer::~Renderer() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        queue_.clear();
    }
    queue_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    // Set before the emulators are killed: a job still waiting for a slot sees it and starts none,
    // and watch() sees it at its next look.
    closing_ = true;
    std::unique_lock lock(guard_);
    // A negative number addresses the process group led by the emulator, so that its children go
    // as well. The test for a positive pid is vital: a job without an emulator holds -1, which
    // negated would name process 1, and 0 would mean our own group.
    for (auto& [name, job] : jobs_)
        if (pid_t pid = job->pid.load(); pid > 0) ::kill(-pid, SIGKILL);
    // The wait lets go of guard_, which the job threads need to end. Threads that render modules
    // are counted too.
    jobs_idle_.wait(lock, [&] { return live_job_threads_ == 0; });
    // Closing the descriptor gives up the shared lock, so a later instance can find itself alone.
    if (instance_lock_ >= 0) ::close(instance_lock_);
}

void Renderer::remove_leftovers() {
    // Partial files of a run that ended abruptly would stay forever: nothing else ever
    // deletes them. While another instance runs, only those far too old to be its own.
    instance_lock_ = ::open((cache_ / INSTANCE_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Each instance keeps a shared lock while it lives, so an exclusive one is granted just when
    // there is no other. Without the lock file the answer is no, and the age limit applies.
    bool alone = instance_lock_ >= 0 && ::flock(instance_lock_, LOCK_EX | LOCK_NB) == 0;
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& dir : {legacy_, hd_}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().string();
            std::error_code e2;
            // Also a failed job's staging folder set aside for removal.
            const bool staging = n.find(".staging") != std::string::npos && it->is_directory(e2);
            const bool partial = it->is_regular_file(e2) && !is_finished_entry(n);
            // A finished entry of no bytes is the mark of an older version's full disk.
            const bool empty =
                it->is_regular_file(e2) && is_finished_entry(n) && it->file_size(e2) == 0 && !e2;
            // Finished entries that hold bytes are the cache itself and stay.
            if (!staging && !partial && !empty) continue;
            // An empty finished entry needs no check of age: conversions reach a final name by a
            // rename of complete output, so no live instance is still filling it.
            if (!alone && !empty) {
                auto when = it->last_write_time(e2);
                // Beside another instance, a partial file touched 10 minutes ago stays and one of
                // 45 minutes goes. One whose time cannot be read stays.
                if (e2 || now - when < ORPHAN_AGE) continue;
            }
            fs::remove_all(it->path(), e2);
        }
    }
    // The exclusive lock becomes a shared one, kept until the destructor closes the descriptor; it
    // tells later instances that they are not alone. Unlike the attempt above, this waits while
    // another instance holds the lock exclusively for its own clean-up.
    if (instance_lock_ >= 0) ::flock(instance_lock_, LOCK_SH);
}

// Reads the settings anew at each call. A conversion therefore takes one copy and uses it for both
// the output's name and its sound; two calls might straddle a change and file one sound under the
// other's name.
LegacyOptions Renderer::options() const {
    return legacy_options(options_());
}

// Takes the options as an argument so that the name is made from the same copy as the conversion.
fs::path Renderer::output_for(const Json& track, const LegacyOptions& o) const {
    std::optional<long long> sub;
    if (auto n = conv_.player_subsong(track)) sub = *n;
    const std::string kind = kind_of_track(track);
    auto ext = OUTPUT_EXT.find(kind);
    return legacy_ / (retro_key(track, sub, o) +
                      (ext != OUTPUT_EXT.end() ? ext->second : std::string(".mp3")));
}

fs::path Renderer::output_path(const Json& track) const {
    return output_for(track, options());
}

// Replaces the extension and stays in the same folder: "abc.mp3" with ".part.wav" gives
// "abc.part.wav". One folder means one file system, where the closing rename replaces the name in
// a single step.
fs::path Renderer::part_for(const fs::path& output, const char* suffix) const {
    return output.parent_path() / (output.stem().string() + suffix);
}

// Blocks until a converter is free. The slots are shared by once() and the SID and Amiga jobs, and
// SlotHold pairs each acquire with its release.
void Renderer::Slots::acquire() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
}

void Renderer::Slots::release() {
    {
        std::lock_guard lock(m_);
        ++free_;
    }
    // One slot came free, so waking one waiter is enough.
    cv_.notify_one();
}

// Runs `convert` for the first caller of an output name; callers that arrive meanwhile wait for
// that run and share its result or its error, without running their own. `convert` must put `out`
// in place or throw.
template <class F>
fs::path Renderer::once(const fs::path& out, F&& convert) {
    const std::string name = out.filename().string();
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
        std::lock_guard lock(guard_);
        // operator[] makes an empty entry for a new name, so whoever finds it empty owns the run.
        auto& slot = flights_[name];
        if (!slot) {
            slot = std::make_shared<Flight>();
            mine = true;
        }
        // The caller's own reference keeps the Flight alive after finish() has erased it from the
        // table.
        flight = slot;
    }
    if (!mine) {
        // The run under way ends within its own time-out; encoding adds little.
        if (!flight->done.wait_for(TOOL_TIMEOUT + ENCODE_MARGIN))
            throw RenderError(tr("conversion impossible"));
        if (!flight->error.empty()) throw RenderError(flight->error);
        if (!is_file(out)) throw RenderError(tr("conversion impossible"));
        touch(out);
        return out;
    }
    // Has to run on failure as on success, or the waiters would sit out their whole time limit.
    // The error is stored before the event that lets them read it, and the name leaves the table
    // in the same hold of guard_, so that a later request starts afresh.
    auto finish = [&](std::string error) {
        std::lock_guard lock(guard_);
        flight->error = std::move(error);
        flights_.erase(name);
        flight->done.set();
    };
    try {
        // Looked at after the name is claimed: an earlier run may have finished since the caller
        // last checked. A cached file costs no slot.
        if (is_file(out)) {
            touch(out);
        } else {
            // Taken after the flight is registered, so that a second request for the same output
            // joins this one instead of queueing for a slot of its own.
            SlotHold slot(slots_);
            convert();
        }
    } catch (const std::exception& e) {
        finish(e.what());
        throw RenderError(e.what());
    }
    finish({});
    return out;
}

void Renderer::set_on_duration(DurationCallback cb) {
    std::lock_guard lock(guard_);
    on_duration_ = std::move(cb);
}

// A source copies its limit when it is made; a change reaches the sources created later.
void Renderer::set_stall_limits(std::chrono::milliseconds sid, std::chrono::milliseconds amiga) {
    std::lock_guard lock(guard_);
    sid_stall_ = sid;
    amiga_stall_ = amiga;
}

// Serves watch(), the module and tool runs, and the wait for an emulator to start. Each reads it
// once at its beginning.
void Renderer::set_converter_stall(std::chrono::milliseconds limit) {
    std::lock_guard lock(guard_);
    converter_stall_ = limit;
}

// The callback is copied and then called outside guard_, so it may call this object again without
// blocking on a lock that its own thread holds.
void Renderer::report_duration(std::optional<long long> id, double seconds) {
    DurationCallback cb;
    {
        std::lock_guard lock(guard_);
        cb = on_duration_;
    }
    if (cb && id) cb(*id, seconds);
}

LegacyDsp Renderer::dsp(const std::string& kind, int rate, int channels) const {
    return dsp_for(kind, options(), rate, channels);
}

// The DSP is made through a function because the rate and channel count are known only once the
// source has been opened. `repeat` is the number of times the source is played into the MP3.
void Renderer::encode(const fs::path& src, const fs::path& part_mp3, const fs::path& output,
                      const std::string& kind, const LegacyOptions& o, bool raw, int repeat) {
    try {
        audio_to_mp3(
            src, part_mp3, [&](int rate, int channels) { return dsp_for(kind, o, rate, channels); },
            raw, repeat);
        // Last of all: until the rename, a test for the output finds nothing and no request is
        // handed half an MP3.
        fs::rename(part_mp3, output);
    } catch (const std::exception& e) {
        remove_quietly(part_mp3);
        throw RenderError(tr("conversion MP3 impossible : {msg}", {{"msg", e.what()}}));
    }
}

// Answers with a path when the file is whole and with a source when it is still being made. Tool
// kinds are always converted in full first; modules have their own way through module_source.
RetroSource Renderer::source(const Json& track) {
    const std::string kind = kind_of_track(track);
    if (kind == "module") return module_source(track);
    if (is_tool_kind(kind)) return render(track);
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    if (is_file(out)) {
        touch(out);
        return out;
    }
    // The progressive sources serve the emulator's own PCM, unprocessed and played once.
    if (o.wide || (kind == "amiga" && (o.reverse || o.loops > 1))) return render(track);
    std::shared_ptr<Job> job;
    if (kind == "amiga")
        job = _start_amiga(track);
    else if (kind == "sid")
        job = _start_sid(track);
    else
        throw RenderError(tr("conversion indisponible"));
    std::chrono::milliseconds stall;
    {
        std::lock_guard lock(guard_);
        stall = converter_stall_;
    }
    // An emulator that cannot start is an error now, not a broken stream later; one still
    // queued behind others is served when its turn comes.
    job->started.wait_for(stall);
    // The three together mean that the emulator never ran. One that ran and failed passes on to
    // the source, which has the job to learn the failure from. end_job settles the error before it
    // sets `started`, so the test is reliable after the wait.
    if (job->written.is_set() && job->pcm_failed() && !job->ran) throw RenderError(job->error());
    std::lock_guard lock(guard_);
    if (kind == "amiga") {
        // A short tune may be complete by now, and end_job has then deleted the PCM that
        // StreamingWav reads: the MP3 is served instead.
        if (job->done.is_set() && job->error().empty() && is_file(out)) return out;
        return std::make_shared<StreamingWav>(std::static_pointer_cast<AmigaJob>(job),
                                              amiga_stall_);
    }
    return std::make_shared<ProgressiveMp3>(std::static_pointer_cast<SidJob>(job), sid_stall_);
}

// Meant for SID and Amiga tunes, as render() sees to; whatever is not "sid" is started as an Amiga
// tune.
fs::path Renderer::wait_job(const Json& track) {
    const std::string kind = kind_of_track(track);
    const fs::path out = output_path(track);
    if (!is_file(out)) {
        std::shared_ptr<Job> job;
        if (kind == "sid")
            job = _start_sid(track);
        else
            job = _start_amiga(track);
        // The watch kills an emulator that stops writing and the emulators stop at their
        // play time; the limit is there should anything else hold the job up.
        const auto play = kind == "sid"
                              ? std::chrono::seconds(_sid_frames(track, options().loops) / 44100)
                              : std::chrono::seconds(AMIGA_MAX_SECONDS);
        // A SID tune of 180 s played once may take 180 s plus the 20 minutes of margin, 1380 s in
        // all; an Amiga tune gets 1200 + 1200 = 2400 s.
        if (!job->done.wait_for(play + ENCODE_MARGIN))
            throw RenderError(kind == "sid" ? tr("conversion du SID trop lente")
                                            : tr("conversion Amiga trop lente"));
        if (auto e = job->error(); !e.empty()) throw RenderError(e);
        // Goes by the job's own output and not by `out`: the job read the options for itself, and
        // a setting changed in between gives it another name.
        if (!is_file(job->output)) throw RenderError(tr("conversion impossible"));
        touch(job->output);
        return job->output;
    }
    touch(out);
    return out;
}

fs::path Renderer::render(const Json& track) {
    const std::string kind = kind_of_track(track);
    if (kind == "sid" || kind == "amiga") return wait_job(track);
    if (is_tool_kind(kind)) return render_tool(track);
    if (kind == "module") return render_module(track);
    throw RenderError(tr("conversion indisponible"));
}

// With `wait` it returns when the file is whole. Without it, SID and Amiga jobs are merely
// started, while tool kinds still block because they have no source that reads them as they
// convert.
void Renderer::warm(const Json& track, bool wait) {
    const std::string kind = kind_of_track(track);
    if (kind == "module" && !wait) {
        // Its request will read the MP3 as it is encoded: nothing to wait for here.
        if (is_file(output_path(track))) return;
        // start_job_thread counts the thread under this lock.
        std::lock_guard lock(guard_);
        start_job_thread([this, track] {
            // An exception that left the body of a detached thread would end the whole process,
            // hence the catch of everything.
            try {
                render_module(track);
            } catch (...) {
                // The request that needs it will try again and report the failure.
            }
        });
        return;
    }
    if (kind == "module" || is_tool_kind(kind) || wait) {
        render(track);
        return;
    }
    if (is_file(output_path(track))) return;
    if (kind == "sid") _start_sid(track);
    if (kind == "amiga") _start_amiga(track);
}

bool Renderer::serves_as_it_converts(const Json& track) {
    // A SID tune is its MP3 from the first byte; with 3D it is converted in full first.
    // A module's MP3 is read as it is encoded, once openmpt123 has rendered it.
    const std::string kind = kind_of_track(track);
    return kind == "module" || (kind == "sid" && !options().wide);
}

// Renders on a thread of its own and returns as soon as encode_module has published the encoding
// in encodings_, or when the rendering is over. If another request already renders this module,
// once() makes the new thread wait for that run, and the entry found here is that run's.
RetroSource Renderer::module_source(const Json& track) {
    const fs::path out = output_path(track);
    if (is_file(out)) {
        touch(out);
        return out;
    }
    struct Run {
        Event finished;
        std::string error;  // set before finished
    };
    // Shared with the thread, which outlives this call whenever the encoding is found before the
    // rendering has ended.
    auto run = std::make_shared<Run>();
    {
        std::lock_guard lock(guard_);
        start_job_thread([this, track, run] {
            try {
                render_module(track);
            } catch (const std::exception& e) {
                run->error = e.what();
            }
            run->finished.set();
        });
    }
    const std::string name = out.filename().string();
    // 300 s for openmpt123 plus 20 minutes of margin: 1500 s.
    const auto until = std::chrono::steady_clock::now() + MODULE_TIMEOUT + ENCODE_MARGIN;
    // The rendering is quick; then the MP3's size is known and it is read as it is encoded.
    while (std::chrono::steady_clock::now() < until) {
        {
            // The lookup and the copy of the pointer need guard_, since encode_module erases the
            // entry under it.
            std::lock_guard lock(guard_);
            if (auto it = encodings_.find(name); it != encodings_.end())
                return std::make_shared<ProgressiveMp3>(it->second, sid_stall_);
        }
        // Also the pause between two looks at the table. An encoding that came and went within
        // those 10 ms is caught here: the run finishes and the file is there.
        if (run->finished.wait_for(std::chrono::milliseconds(10))) {
            if (!run->error.empty()) throw RenderError(run->error);
            if (is_file(out)) return out;
            throw RenderError(tr("conversion impossible"));
        }
    }
    throw RenderError(tr("conversion impossible"));
}

// Null tells the caller that there is no PCM to follow: the kind or the 3D option rules it out, or
// the finished MP3 exists. Only a failure to start throws.
std::shared_ptr<server::AudioSource> Renderer::pcm_while_converting(const Json& track,
                                                                    double seconds) {
    // Only a SID tune's emulator writes the PCM itself as it plays.
    if (kind_of_track(track) != "sid" || !serves_as_it_converts(track)) return nullptr;
    const LegacyOptions o = options();
    if (is_file(output_for(track, o))) return nullptr;
    auto job = _start_sid(track);
    std::chrono::milliseconds stall;
    {
        std::lock_guard lock(guard_);
        stall = converter_stall_;
    }
    // As for the MP3: an emulator that cannot start is an error now.
    job->started.wait_for(stall);
    if (job->written.is_set() && job->pcm_failed() && !job->ran) throw RenderError(job->error());
    // The job ended well, so its WAV has been deleted and its MP3 is in the cache.
    if (job->done.is_set() && job->error().empty()) return nullptr;
    std::lock_guard lock(guard_);
    return std::make_shared<GrowingPcm>(job, _sid_frames(track, o.loops), seconds, sid_stall_);
}

// Renders to a WAV beside the output, checks it, then hands it to encode_module. Everything from
// the slot to the rename happens inside once(), so one module is never converted twice at the same
// time under one name.
fs::path Renderer::render_module(const Json& track) {
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    std::chrono::milliseconds stall;
    {
        std::lock_guard lock(guard_);
        stall = converter_stall_;
    }
    once(out, [&] {
        const fs::path wav = part_for(out, ".part.wav");
        // Deletes the WAV on every way out of the conversion, a thrown error included.
        struct Cleanup {
            fs::path p;
            ~Cleanup() { remove_quietly(p); }
        } cleanup{wav};
        util::RunResult res;
        try {
            util::RunOptions ro;
            ro.timeout = MODULE_TIMEOUT;
            ro.watch = wav;
            ro.stall = stall;
            res = util::run(conv_.module(track, o.loops, wav), ro);
        } catch (const std::exception& e) {
            throw RenderError(e.what());
        }
        // The check is not strict: a data length left open or zero passes, as holds_audio has
        // already found frames.
        if (res.exit_code != 0 || size_or_zero(wav) < MODULE_MIN_BYTES || !holds_audio(wav) ||
            !wav_whole(wav, false)) {
            std::string msg = util::to_valid_utf8(last_line(res.err));
            throw RenderError(msg.empty() ? tr("conversion impossible") : msg);
        }
        // Asked while the WAV still takes up its room; once it is deleted, the disk would look
        // free again.
        if (out_of_room(wav)) throw RenderError(no_room());
        encode_module(wav, out, o);
    });
    trim();
    return out;
}

// Publishes an Mp3Job in encodings_ so that module_source can hand out a reader while the MP3
// grows. No emulator belongs to this job: the WAV is complete before the first byte is encoded.
void Renderer::encode_module(const fs::path& wav, const fs::path& out, const LegacyOptions& o) {
    const fs::path part = part_for(out, ".part.mp3");
    const std::string name = out.filename().string();
    std::shared_ptr<Mp3Job> job;
    int fd = -1;
    try {
        const PcmInfo info = pcm_info(wav);
        // encode_growing works on 44.1 kHz input, and the size announced below is counted from
        // frames at that rate.
        if (info.rate != MP3_RATE)
            throw std::runtime_error(tr("le convertisseur n'écrit pas le son attendu"));
        job = std::make_shared<Mp3Job>(name, out, wav, part,
                                       cbr_frames(static_cast<std::uint64_t>(info.frames)), false);
        // Opened, and emptied of any old content, before the job is published, so that a reader
        // never meets a missing or stale file.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error(std::strerror(errno));
    } catch (const std::exception& e) {
        remove_quietly(part);
        throw RenderError(tr("conversion MP3 impossible : {msg}", {{"msg", e.what()}}));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    job->started.set();
    {
        std::lock_guard lock(guard_);
        encodings_[name] = job;
    }
    std::string error;
    try {
        // The WAV is complete, so the encoder is told so from the start and has no growth to wait
        // for.
        const std::atomic<PcmState> whole{PcmState::whole};
        encode_growing(*job, dsp_for("module", o, MP3_RATE, pcm_info(wav).channels), fd, whole);
        fs::rename(part, out);
    } catch (const std::exception& e) {
        error = tr("conversion MP3 impossible : {msg}", {{"msg", e.what()}});
    }
    {
        // One hold of guard_ for all of it: module_source can no longer pick up the job, and
        // readers woken by the events find the error already set.
        std::lock_guard lock(guard_);
        if (auto it = encodings_.find(name); it != encodings_.end() && it->second == job)
            encodings_.erase(it);
        if (!error.empty()) job->set_error(error);
        job->written.set();
        job->done.set();
    }
    if (!error.empty()) {
        remove_quietly(part);
        throw RenderError(error);
    }
}

// The converter's command, its WAV and the number of times that WAV is to be repeated all come
// from conv_.tool. A refused result is explained by the last line of stderr, or of stdout when
// stderr is empty.
fs::path Renderer::render_tool(const Json& track) {
    const std::string kind = kind_of_track(track);
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    std::chrono::milliseconds stall;
    {
        std::lock_guard lock(guard_);
        stall = converter_stall_;
    }
    // Stays negative when this call did not convert, because the file was cached or another
    // request made it; no duration is then reported.
    double seconds = -1;
    once(out, [&] {
        ToolRun run = conv_.tool(track, o.loops, part_for(out, ".part.wav"));
        struct Cleanup {
            fs::path p;
            ~Cleanup() { remove_quietly(p); }
        } cleanup{run.wav};
        util::RunResult res;
        try {
            util::RunOptions ro;
            ro.timeout = TOOL_TIMEOUT;
            ro.cwd = legacy_;
            ro.watch = run.wav;
            ro.stall = stall;
            res = util::run(run.argv, ro);
        } catch (const std::exception& e) {
            throw RenderError(e.what());
        }
        if (size_or_zero(run.wav) < TOOL_MIN_BYTES || !holds_audio(run.wav) ||
            !wav_whole(run.wav, false)) {
            std::string msg = util::to_valid_utf8(last_line(res.err));
            if (msg.empty()) msg = util::to_valid_utf8(last_line(res.out));
            throw RenderError(msg.empty() ? tr("conversion impossible") : msg);
        }
        if (out_of_room(run.wav)) throw RenderError(no_room());
        try {
            // The length of one pass, taken before encode() repeats it.
            seconds = pcm_info(run.wav).seconds();
        } catch (const std::exception& e) {
            throw RenderError(tr("conversion MP3 impossible : {msg}", {{"msg", e.what()}}));
        }
        encode(run.wav, part_for(out, ".part.mp3"), out, kind, o, false, run.repeat);
    });
    // A recorded 180 s against a measured 180.6 s is left alone; 182.5 s is reported.
    if (seconds >= 0 && std::abs(seconds - recorded_duration(track)) > 1.0)
        report_duration(track_id(track), seconds);
    trim();
    return out;
}

// The thread is counted before it exists, so that the destructor cannot see zero while one is
// about to start. `body` must catch its own exceptions: one that escaped would end the process.
template <class F>
void Renderer::start_job_thread(F&& body) {
    // Called under guard_.
    ++live_job_threads_;
    std::thread([this, body = std::forward<F>(body)]() mutable {
        body();
        // Counted down and notified under guard_, which keeps the destructor from waking and
        // destroying the condition variable before notify_all has returned.
        std::lock_guard lock(guard_);
        if (--live_job_threads_ == 0) jobs_idle_.notify_all();
    }).detach();
}

// Called under guard_. The comparison protects another job that holds the same name.
void Renderer::unregister(const std::shared_ptr<Job>& job) {
    auto it = jobs_.find(job->name);
    if (it != jobs_.end() && it->second == job) jobs_.erase(it);
}

// Follows the emulator until it ends. True when it ended by itself, whatever its exit code, which
// the caller then asks for; false when it was killed, because its output stopped growing or the
// Renderer is closing. `err` is null when nobody wants stderr.
bool Renderer::watch(Job& job, util::Child& process, const fs::path& output, std::string* err) {
    std::chrono::milliseconds stall;
    {
        std::lock_guard lock(guard_);
        stall = converter_stall_;
    }
    std::uint64_t size = size_or_zero(output);
    auto last_growth = std::chrono::steady_clock::now();
    const int fd = err ? process.stderr_fd() : -1;
    bool stderr_open = fd >= 0;
    while (process.running()) {
        if (stderr_open) {
            // The poll is the pause of this loop as long as stderr is open. Reading as it goes
            // also keeps the pipe from filling up, which would block the emulator in the middle of
            // a write.
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(WATCH_POLL.count())) > 0) {
                char buf[4096];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    err->append(buf, static_cast<std::size_t>(n));
                    // Only the last line is ever shown.
                    if (err->size() > 65536) err->erase(0, err->size() - 16384);
                } else if (n == 0 || errno != EINTR) {
                    // At end of file poll() returns at once each time, so the loop changes to
                    // plain sleeping instead of spinning. An interrupted read is simply tried
                    // again.
                    stderr_open = false;
                }
            }
        } else {
            std::this_thread::sleep_for(WATCH_POLL);
        }
        const std::uint64_t now_size = size_or_zero(output);
        // A change in either direction counts as a sign of life, so a file that is cut and written
        // anew restarts the clock too.
        if (now_size != size) {
            size = now_size;
            last_growth = std::chrono::steady_clock::now();
        }
        if (closing_ || std::chrono::steady_clock::now() - last_growth > stall) {
            process.kill();
            // Cleared once the process is gone: the system may give the number to another process,
            // which the destructor must not kill.
            job.pid = -1;
            return false;
        }
    }
    // The reason for a failure is often written just before the exit, after the last look in the
    // loop. An open stderr implies that `err` is not null.
    if (stderr_open) err->append(process.read_all_stderr(65536));
    process.wait();
    job.pid = -1;
    return true;
}

// Each path through run_sid and run_amiga ends here, since it alone sets `done` and frees the
// name. `files` are the job's partial files and `pcm` says whether an error concerns the
// emulator's output or just the MP3.
void Renderer::end_job(const std::shared_ptr<Job>& job, const std::vector<fs::path>& files,
                       const fs::path& staging, const std::string& error, bool pcm) {
    fs::path trash;
    {
        // While the job is still registered, no newer one for the same tune can exist, so
        // the files are surely its own; a new job may start once the error is seen.
        std::lock_guard lock(guard_);
        for (const auto& f : files) remove_quietly(f);
        // Deleting a whole folder may be slow, so under the lock it is merely renamed, which frees
        // the name for the next job at once. The job's address keeps names of live jobs apart, and
        // the new name still contains ".staging", by which remove_leftovers knows it.
        if (!staging.empty() && fs::exists(staging)) {
            trash = staging;
            trash += ".gone-" + std::to_string(reinterpret_cast<std::uintptr_t>(job.get()));
            std::error_code ec;
            fs::rename(staging, trash, ec);
            if (ec) trash.clear();
        }
        if (!error.empty()) {
            // A failed emulator spoils what PCM readers were given; a failed encoding leaves that
            // PCM valid.
            if (pcm)
                job->fail_pcm(error);
            else
                job->set_error(error);
        }
        // Started last: a request woken by it must already see how the job ended.
        job->written.set();
        job->done.set();
        job->started.set();
        unregister(job);
    }
    if (!trash.empty()) {
        std::error_code ec;
        fs::remove_all(trash, ec);
    }
    // What is left here resisted deletion and is tried again, outside the lock.
    for (const auto& f : files)
        if (is_file(f)) remove_unclaimed(job->name, f);
    trim();
}

// Up to 300 attempts two seconds apart, ten minutes in all, and only for a refusal of permission:
// success or another error ends it. guard_ is taken anew for each attempt and not held during the
// sleep.
void Renderer::remove_unclaimed(const std::string& name, const fs::path& path) {
    // A reader on Windows may still hold the file; a newer job of the same tune owns the
    // name once it is registered, and its start already replaced the file.
    for (int attempt = 0; attempt < 300; ++attempt) {
        {
            std::lock_guard lock(guard_);
            if (jobs_.count(name)) return;
            std::error_code ec;
            fs::remove(path, ec);
            if (!ec || ec != std::errc::permission_denied) return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

// Returns the job that already makes this output, or registers a new one. Requests for the same
// tune thus share one emulator.
std::shared_ptr<SidJob> Renderer::_start_sid(const Json& track) {
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    const std::string name = out.filename().string();
    const fs::path partial = part_for(out, ".part.wav");
    // A tune of 3.5 s played once has 154350 frames; (154350 + 44099) / 44100 gives 4, so the
    // emulator is asked for 4 s and the encoder cuts the surplus half second.
    const std::uint64_t frames = _sid_frames(track, o.loops);
    // Whole seconds, rounded up: the encoder takes what the tune needs and no more.
    const std::uint64_t seconds = (frames + 44099) / 44100;
    // Made before guard_ is taken, so that other requests do not wait for it; it goes unused when
    // a job is already there.
    auto argv = conv_.sid(track, o.clock, seconds, partial);
    std::lock_guard lock(guard_);
    if (auto it = jobs_.find(name); it != jobs_.end() && it->second->error().empty())
        if (auto sid = std::dynamic_pointer_cast<SidJob>(it->second)) return sid;
    auto job = std::make_shared<SidJob>(name, out, partial, part_for(out, ".part.mp3"),
                                        cbr_frames(frames));
    // Registered in the same hold of guard_ as the search above, or two requests could both find
    // nothing and write the same partial files.
    jobs_[name] = job;
    start_job_thread(
        [this, job, o, argv = std::move(argv)]() mutable { run_sid(job, o, std::move(argv)); });
    return job;
}

// Runs the emulator and the encoder side by side: the emulator writes the WAV, encode_growing
// follows it into the MP3, and this thread watches the emulator and passes its verdict to the
// encoder through `state`.
void Renderer::run_sid(const std::shared_ptr<SidJob>& job, LegacyOptions o,
                       std::vector<std::string> argv) {
    std::string error;
    // True until the emulator's output has been accepted; a failure before that point is one of
    // the PCM.
    bool pcm = true;
    {
        SlotHold slot(slots_);
        // A WAV left from an earlier run would be taken for output of this one.
        remove_quietly(job->partial);
        // Made before the job counts as started, so that a reader never meets a stale one.
        const int mp3 = ::open(job->mp3.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (mp3 < 0) {
            end_job(job, {job->partial}, {}, tr("conversion du SID impossible"), true);
            return;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{mp3};
        try {
            // The job may have waited for its slot while the destructor killed the emulators it
            // knew of; one started now would have been missed.
            if (closing_) throw RenderError(tr("conversion du SID impossible"));
            job->process = util::spawn(argv);
            job->pid = job->process.pid();
            job->ran = true;
        } catch (const std::exception& e) {
            end_job(job, {job->partial, job->mp3}, {}, e.what(), true);
            return;
        }
        // The MP3 is encoded as the emulator writes, so that readers get its bytes at once.
        std::atomic<PcmState> state{PcmState::running};
        // Written by the encoder's thread and read after the join, which is what makes them
        // visible here without a lock.
        std::string encode_error;
        bool encoded = false;
        std::thread encoder([&, dsp = dsp_for("sid", o, MP3_RATE, 1)]() mutable {
            try {
                encoded = encode_growing(*job, std::move(dsp), mp3, state);
            } catch (const std::exception& e) {
                encode_error = e.what();
            }
        });
        // Whatever happens here, the encoder hears of it and is waited for.
        struct Joiner {
            std::thread& t;
            std::atomic<PcmState>& state;
            // The encoder refers to locals of this block, so it must be over before they go. This
            // object is declared after `closer` and so destroyed before it, which keeps the MP3's
            // descriptor open while the encoder may still write.
            ~Joiner() {
                if (!t.joinable()) return;
                if (state == PcmState::running) state = PcmState::failed;
                t.join();
            }
        } joiner{encoder, state};
        job->started.set();
        if (!watch(*job, job->process, job->partial, nullptr)) {
            error = tr("conversion du SID trop lente");
        } else {
            const int code = job->process.wait();
            // An exit code of 0 is not enough. The strict check also refuses a length left open or
            // zero, and the free room is asked while the WAV is still on the disk.
            if (code != 0 || size_or_zero(job->partial) <= WAV_HEADER_SIZE ||
                !holds_audio(job->partial) || !wav_whole(job->partial, true) ||
                out_of_room(job->partial))
                error = tr("conversion du SID impossible");
        }
        // The verdict has to come before the join: by it the encoder knows that the WAV has
        // stopped growing and whether it counts.
        state = error.empty() ? PcmState::whole : PcmState::failed;
        encoder.join();
        if (error.empty()) {
            // Set before the MP3 is settled, so PCM readers can finish without waiting for it.
            // After a failure it is left to end_job, which records the error first.
            job->written.set();
            pcm = false;
            if (!encode_error.empty()) {
                error = tr("conversion MP3 impossible : {msg}", {{"msg", encode_error}});
            } else if (!encoded) {
                error = tr("conversion du SID impossible");
            } else {
                std::error_code ec;
                // Once this has succeeded, end_job finds nothing under the partial name, which
                // does no harm.
                fs::rename(job->mp3, job->output, ec);
                if (ec) error = tr("conversion MP3 impossible : {msg}", {{"msg", ec.message()}});
            }
        }
    }
    // Outside the block on purpose: the encoder is joined, the descriptor closed and the slot
    // given back before the files are deleted and the cache is trimmed.
    end_job(job, {job->partial, job->mp3}, {}, error, pcm);
}

std::shared_ptr<AmigaJob> Renderer::_start_amiga(const Json& track) {
    const LegacyOptions o = options();
    // Read once and handed to the job, so that the emulator's limit and the later test for a tune
    // that ended by itself use the same number.
    const int loop_seconds = loop_seconds_();
    const fs::path out = output_for(track, o);
    const std::string name = out.filename().string();
    std::vector<std::string> extra;
    // Any other value of clock or led adds no flag and leaves the choice to the player.
    if (o.clock == "pal") extra.push_back("--pal");
    if (o.clock == "ntsc") extra.push_back("--ntsc");
    if (o.led == "on") extra.push_back("--force-led=1");
    if (o.led == "off") extra.push_back("--force-led=0");
    std::lock_guard lock(guard_);
    if (auto it = jobs_.find(name); it != jobs_.end() && it->second->error().empty())
        if (auto amiga = std::dynamic_pointer_cast<AmigaJob>(it->second)) return amiga;
    auto job =
        std::make_shared<AmigaJob>(name, out, part_for(out, ".raw"), part_for(out, ".staging"));
    jobs_[name] = job;
    // Staging copies the file from where it lies, perhaps a slow share: on the job's own
    // thread, never under the guard.
    start_job_thread([this, job, track, o, loop_seconds, extra = std::move(extra)]() mutable {
        run_amiga(job, std::move(track), o, loop_seconds, std::move(extra));
    });
    return job;
}

// Unlike a SID tune, the MP3 is encoded after the emulator has ended; until then StreamingWav
// readers live on the raw PCM.
void Renderer::run_amiga(const std::shared_ptr<AmigaJob>& job, Json track, LegacyOptions o,
                         int loop_seconds, std::vector<std::string> extra) {
    std::string error;
    bool pcm = true;
    {
        SlotHold slot(slots_);
        remove_quietly(job->raw);
        try {
            if (closing_) throw RenderError(tr("UADE n'a pas pu lire ce fichier"));
            job->process = conv_.amiga(track, job->raw, job->staging, loop_seconds, extra);
            job->pid = job->process.pid();
            job->ran = true;
        } catch (const std::exception& e) {
            end_job(job, {job->raw}, job->staging, e.what(), true);
            return;
        }
        job->started.set();
        std::string err;
        const bool finished = watch(*job, job->process, job->raw, &err);
        // A killed emulator has no exit code worth asking for; its error is chosen by `finished`
        // alone.
        const int code = finished ? job->process.wait() : -1;
        const std::uint64_t size = size_or_zero(job->raw);
        if (!finished) {
            error = tr("conversion Amiga trop lente");
        } else if (code != 0 || size < AMIGA_MIN_BYTES) {
            std::string msg = util::to_valid_utf8(last_line(err));
            error = msg.empty() ? tr("UADE n'a pas pu lire ce fichier") : msg;
        } else if (out_of_room(job->raw)) {
            error = no_room();
        }
        if (error.empty()) {
            job->written.set();
            pcm = false;
            {
                // The emulator has no more use for the staged copy, and its room is free for the
                // encoding.
                std::error_code ec;
                fs::remove_all(job->staging, ec);
            }
            // A tune that stopped before the loop limit ended by itself and may be looped.
            const bool ended = size < static_cast<std::uint64_t>(std::max(loop_seconds - 1, 0)) *
                                          AMIGA_BYTES_PER_SECOND;
            // With a limit of 300 s the bar is 299 x 176400 = 52743600 bytes: a smaller PCM ended
            // by itself and is repeated, one that reaches it was cut by the limit and is played
            // once. The second of tolerance covers a run that stops slightly short.
            try {
                encode(job->raw, part_for(job->output, ".part.mp3"), job->output, "amiga", o, true,
                       ended ? o.loops : 1);
            } catch (const RenderError& e) {
                error = e.what();
            }
            if (error.empty())
                report_duration(track_id(track),
                                static_cast<double>(size) / AMIGA_BYTES_PER_SECOND);
        }
    }
    // By now the slot has been given back. The raw PCM goes whether or not the MP3 succeeded.
    end_job(job, {job->raw}, job->staging, error, pcm);
}

// The CD-quality copies have a folder and a size limit of their own, so neither trimming nor
// clearing the conversions touches them.
fs::path Renderer::compat(const Json& track) {
    const fs::path out = hd_ / (hd_key(track) + ".flac");
    once(out, [&] {
        const fs::path part = part_for(out, ".part.flac");
        try {
            conv_.cd_quality(fs::path(track_path(track)), part);
            fs::rename(part, out);
        } catch (const std::exception& e) {
            remove_quietly(part);
            throw RenderError(tr("conversion HD impossible : {msg}", {{"msg", e.what()}}));
        }
    });
    trim_hd();
    return out;
}

void Renderer::prefetch(const std::vector<Json>& tracks, bool compat) {
    {
        std::lock_guard lock(queue_mutex_);
        // The new list replaces whatever was still waiting; the track that the worker has in hand
        // is not interrupted.
        queue_.clear();
        for (const auto& t : tracks) {
            const std::string kind = kind_of_track(t);
            // Retro kinds are queued in any case. Other tracks are queued when the caller asks for
            // compatible copies and needs_compat, which may be unset, says that the track needs
            // one.
            if (RETRO_KINDS.count(kind))
                queue_.push_back({false, t});
            else if (compat && conv_.needs_compat && conv_.needs_compat(t))
                queue_.push_back({true, t});
        }
    }
    queue_cv_.notify_all();
}

// One track at a time: render() and compat() return when the file is whole, so a prefetch takes up
// at most one conversion of its own.
void Renderer::work() {
    while (true) {
        Op op;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is read, because the destructor empties the queue and
            // front() would then have no element.
            if (stopping_) return;
            // Moved out so that the lock can be released: a conversion may take minutes, and
            // prefetch() and the destructor need the mutex meanwhile.
            op = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            if (op.compat)
                compat(op.track);
            else
                render(op.track);
        } catch (...) {
            // The request that needs it will try again and report the failure.
        }
    }
}

Json Renderer::usage() const {
    return Json{{"legacy", folder_usage(legacy_)}, {"hd", folder_usage(hd_)}};
}

// Partial files are passed over, so the conversions under way go on undisturbed.
int Renderer::clear_legacy() {
    return clear_finished(legacy_);
}

// A negative limit is raised to 0 before the cast, which would otherwise turn it into an enormous
// one. A setting of 1024 gives 1073741824 bytes.
void Renderer::trim() {
    trim_folder(legacy_, static_cast<std::uint64_t>(std::max(max_mb_(), 0)) * MB);
}

void Renderer::trim_hd() {
    trim_folder(hd_, static_cast<std::uint64_t>(std::max(hd_max_mb_(), 0)) * MB);
}

}  // namespace elvoria::retro
