#include "elvoria/retro/renderer.hpp"

#include <signal.h>

#include <cmath>
#include <system_error>

#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/mp3_encode.hpp"
#include "elvoria/retro/render_cache.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MB = 1048576;
constexpr std::chrono::seconds MODULE_TIMEOUT{300};
constexpr std::chrono::seconds TOOL_TIMEOUT{900};
constexpr std::uint64_t MODULE_MIN_BYTES = 64;
constexpr std::uint64_t TOOL_MIN_BYTES = 1024;

std::string kind_of_track(const Json& t) {
    auto it = t.find("kind");
    return it != t.end() && it->is_string() ? it->get<std::string>() : "audio";
}

bool is_tool_kind(const std::string& k) {
    return TOOL_KINDS.count(k) > 0;
}

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A converter can exit 0 and leave a header with no audio behind (openmpt123 does on
// files it cannot read): that is a failure, not a silent MP3.
bool holds_audio(const fs::path& wav, bool raw = false) {
    try {
        return pcm_info(wav, raw).frames > 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<long long> track_id(const Json& t) {
    auto it = t.find("id");
    if (it == t.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

double recorded_duration(const Json& t) {
    auto it = t.find("duration");
    return it != t.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string track_path(const Json& t) {
    auto it = t.find("path");
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Renderer::Renderer(fs::path cache_dir, IntReader max_mb, IntReader loop_seconds,
                   OptionsReader options, IntReader hd_max_mb, Converters converters)
    : cache_(std::move(cache_dir)),
      legacy_(cache_ / "legacy"),
      hd_(cache_ / "hd"),
      max_mb_(max_mb ? std::move(max_mb) : [] { return 1024; }),
      loop_seconds_(loop_seconds ? std::move(loop_seconds) : [] { return 300; }),
      options_(options ? std::move(options) : [] { return Json(); }),
      hd_max_mb_(hd_max_mb ? std::move(hd_max_mb) : [] { return 2048; }),
      conv_(std::move(converters)) {
    fs::create_directories(legacy_);
    fs::create_directories(hd_);
    // Older versions kept their conversions directly in the cache folder.
    std::error_code ec;
    for (fs::directory_iterator it(cache_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) fs::remove(it->path(), e2);
    }
    worker_ = std::thread([this] { work(); });
}

Renderer::~Renderer() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        queue_.clear();
    }
    queue_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::unique_lock lock(guard_);
    for (auto& [name, job] : jobs_) {
        pid_t pid = -1;
        if (auto s = std::dynamic_pointer_cast<SidJob>(job)) pid = s->process.pid();
        if (auto a = std::dynamic_pointer_cast<AmigaJob>(job)) pid = a->process.pid();
        if (pid > 0) ::kill(-pid, SIGKILL);
    }
    jobs_idle_.wait(lock, [&] { return live_job_threads_ == 0; });
}

LegacyOptions Renderer::options() const {
    return legacy_options(options_());
}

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

fs::path Renderer::part_for(const fs::path& output, const char* suffix) const {
    return output.parent_path() / (output.stem().string() + suffix);
}

std::shared_ptr<std::mutex> Renderer::lock_for(const std::string& name) {
    std::lock_guard lock(guard_);
    auto& m = locks_[name];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

void Renderer::set_on_duration(DurationCallback cb) {
    std::lock_guard lock(guard_);
    on_duration_ = std::move(cb);
}

void Renderer::set_stall_limits(std::chrono::milliseconds sid, std::chrono::milliseconds amiga) {
    std::lock_guard lock(guard_);
    sid_stall_ = sid;
    amiga_stall_ = amiga;
}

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

void Renderer::encode(const fs::path& src, const fs::path& part_mp3, const fs::path& output,
                      const std::string& kind, const LegacyOptions& o, bool raw, int repeat) {
    try {
        audio_to_mp3(
            src, part_mp3, [&](int rate, int channels) { return dsp_for(kind, o, rate, channels); },
            raw, repeat);
        fs::rename(part_mp3, output);
    } catch (const std::exception& e) {
        remove_quietly(part_mp3);
        throw RenderError(tr("conversion MP3 impossible : {msg}", {{"msg", e.what()}}));
    }
}

RetroSource Renderer::source(const Json& track) {
    const std::string kind = kind_of_track(track);
    if (kind == "module" || is_tool_kind(kind)) return render(track);
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    if (is_file(out)) {
        touch(out);
        return out;
    }
    // The progressive sources serve the emulator's own PCM, unprocessed and played once.
    if (o.wide || (kind == "amiga" && (o.reverse || o.loops > 1))) return render(track);
    if (kind == "amiga") {
        auto job = _start_amiga(track);
        if (job->done.is_set() && job->error().empty() && is_file(out)) return out;
        std::lock_guard lock(guard_);
        return std::make_shared<StreamingWav>(job, amiga_stall_);
    }
    if (kind == "sid") {
        auto job = _start_sid(track);
        std::lock_guard lock(guard_);
        return std::make_shared<ProgressiveWav>(job, _sid_frames(track, o.loops), sid_stall_);
    }
    throw RenderError(tr("conversion indisponible"));
}

fs::path Renderer::wait_job(const Json& track) {
    const std::string kind = kind_of_track(track);
    const fs::path out = output_path(track);
    if (!is_file(out)) {
        std::shared_ptr<Job> job;
        if (kind == "sid")
            job = _start_sid(track);
        else
            job = _start_amiga(track);
        job->done.wait();
        if (auto e = job->error(); !e.empty()) throw RenderError(e);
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

void Renderer::warm(const Json& track, bool wait) {
    const std::string kind = kind_of_track(track);
    if (kind == "module" || is_tool_kind(kind) || wait) {
        render(track);
        return;
    }
    if (is_file(output_path(track))) return;
    if (kind == "sid") _start_sid(track);
    if (kind == "amiga") _start_amiga(track);
}

fs::path Renderer::render_module(const Json& track) {
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    {
        auto lock = lock_for(out.filename().string());
        std::lock_guard hold(*lock);
        if (is_file(out)) {
            touch(out);
            return out;
        }
        const fs::path wav = part_for(out, ".part.wav");
        struct Cleanup {
            fs::path p;
            ~Cleanup() { remove_quietly(p); }
        } cleanup{wav};
        util::RunResult res;
        try {
            util::RunOptions ro;
            ro.timeout = MODULE_TIMEOUT;
            res = util::run(conv_.module(track, o.loops, wav), ro);
        } catch (const std::exception& e) {
            throw RenderError(e.what());
        }
        if (res.exit_code != 0 || size_or_zero(wav) < MODULE_MIN_BYTES || !holds_audio(wav)) {
            std::string msg = util::to_valid_utf8(last_line(res.err));
            throw RenderError(msg.empty() ? tr("conversion impossible") : msg);
        }
        encode(wav, part_for(out, ".part.mp3"), out, "module", o, false, 1);
    }
    trim();
    return out;
}

fs::path Renderer::render_tool(const Json& track) {
    const std::string kind = kind_of_track(track);
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    double seconds = 0;
    {
        auto lock = lock_for(out.filename().string());
        std::lock_guard hold(*lock);
        if (is_file(out)) {
            touch(out);
            return out;
        }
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
            res = util::run(run.argv, ro);
        } catch (const std::exception& e) {
            throw RenderError(e.what());
        }
        if (size_or_zero(run.wav) < TOOL_MIN_BYTES || !holds_audio(run.wav)) {
            std::string msg = util::to_valid_utf8(last_line(res.err));
            if (msg.empty()) msg = util::to_valid_utf8(last_line(res.out));
            throw RenderError(msg.empty() ? tr("conversion impossible") : msg);
        }
        try {
            seconds = pcm_info(run.wav).seconds();
        } catch (const std::exception& e) {
            throw RenderError(tr("conversion MP3 impossible : {msg}", {{"msg", e.what()}}));
        }
        encode(run.wav, part_for(out, ".part.mp3"), out, kind, o, false, run.repeat);
    }
    if (std::abs(seconds - recorded_duration(track)) > 1.0)
        report_duration(track_id(track), seconds);
    trim();
    return out;
}

template <class F>
void Renderer::start_job_thread(F&& body) {
    // Called under guard_.
    ++live_job_threads_;
    std::thread([this, body = std::forward<F>(body)]() mutable {
        body();
        std::lock_guard lock(guard_);
        if (--live_job_threads_ == 0) jobs_idle_.notify_all();
    }).detach();
}

void Renderer::unregister(const std::shared_ptr<Job>& job) {
    auto it = jobs_.find(job->name);
    if (it != jobs_.end() && it->second == job) jobs_.erase(it);
}

std::shared_ptr<SidJob> Renderer::_start_sid(const Json& track) {
    const LegacyOptions o = options();
    const fs::path out = output_for(track, o);
    const std::string name = out.filename().string();
    std::lock_guard lock(guard_);
    if (auto it = jobs_.find(name); it != jobs_.end() && it->second->error().empty())
        if (auto sid = std::dynamic_pointer_cast<SidJob>(it->second)) return sid;
    const fs::path partial = part_for(out, ".part.wav");
    remove_quietly(partial);
    const std::uint64_t seconds = _sid_frames(track, o.loops) / 44100;
    auto job = std::make_shared<SidJob>(name, out, partial);
    try {
        job->process = util::spawn(conv_.sid(track, o.clock, seconds, partial));
    } catch (const std::exception& e) {
        throw RenderError(e.what());
    }
    jobs_[name] = job;
    start_job_thread([this, job, o] { finish_sid(job, o); });
    return job;
}

void Renderer::finish_sid(std::shared_ptr<SidJob> job, LegacyOptions o) {
    const int code = job->process.wait();
    if (code != 0 || size_or_zero(job->partial) <= WAV_HEADER_SIZE || !holds_audio(job->partial)) {
        job->set_error(tr("conversion du SID impossible"));
    } else {
        try {
            encode(job->partial, part_for(job->output, ".part.mp3"), job->output, "sid", o, false,
                   1);
        } catch (const RenderError& e) {
            job->set_error(e.what());
        }
    }
    job->done.set();
    {
        // Removed before the job leaves the table, so that a new job for the same tune
        // never has its fresh file deleted under it.
        std::lock_guard lock(guard_);
        remove_quietly(job->partial);
        unregister(job);
    }
    if (is_file(job->partial)) remove_with_retry(job->partial);
    trim();
}

std::shared_ptr<AmigaJob> Renderer::_start_amiga(const Json& track) {
    const LegacyOptions o = options();
    const int loop_seconds = loop_seconds_();
    const fs::path out = output_for(track, o);
    const std::string name = out.filename().string();
    std::lock_guard lock(guard_);
    if (auto it = jobs_.find(name); it != jobs_.end() && it->second->error().empty())
        if (auto amiga = std::dynamic_pointer_cast<AmigaJob>(it->second)) return amiga;
    const fs::path raw = part_for(out, ".raw");
    remove_quietly(raw);
    const fs::path staging = part_for(out, ".staging");
    std::vector<std::string> extra;
    if (o.clock == "pal") extra.push_back("--pal");
    if (o.clock == "ntsc") extra.push_back("--ntsc");
    if (o.led == "on") extra.push_back("--force-led=1");
    if (o.led == "off") extra.push_back("--force-led=0");
    auto job = std::make_shared<AmigaJob>(name, out, raw, staging);
    try {
        job->process = conv_.amiga(track, raw, staging, loop_seconds, extra);
    } catch (const std::exception& e) {
        throw RenderError(e.what());
    }
    jobs_[name] = job;
    start_job_thread([this, job, o, loop_seconds, id = track_id(track)] {
        finish_amiga(job, o, loop_seconds, id);
    });
    return job;
}

void Renderer::finish_amiga(std::shared_ptr<AmigaJob> job, LegacyOptions o, int loop_seconds,
                            std::optional<long long> id) {
    const std::string err = job->process.read_all_stderr();
    const int code = job->process.wait();
    const std::uint64_t size = size_or_zero(job->raw);
    if (code != 0 || size < AMIGA_MIN_BYTES) {
        std::string msg = util::to_valid_utf8(last_line(err));
        job->set_error(msg.empty() ? tr("UADE n'a pas pu lire ce fichier") : msg);
    }
    job->written.set();
    {
        std::error_code ec;
        fs::remove_all(job->staging, ec);
    }
    if (job->error().empty()) {
        // A tune that stopped before the loop limit ended by itself and may be looped.
        const bool ended = size < static_cast<std::uint64_t>(std::max(loop_seconds - 1, 0)) *
                                      AMIGA_BYTES_PER_SECOND;
        try {
            encode(job->raw, part_for(job->output, ".part.mp3"), job->output, "amiga", o, true,
                   ended ? o.loops : 1);
            report_duration(id, static_cast<double>(size) / AMIGA_BYTES_PER_SECOND);
        } catch (const RenderError& e) {
            job->set_error(e.what());
        }
    }
    job->done.set();
    {
        std::lock_guard lock(guard_);
        remove_quietly(job->raw);
        unregister(job);
    }
    if (is_file(job->raw)) remove_with_retry(job->raw);
    trim();
}

fs::path Renderer::compat(const Json& track) {
    const fs::path out = hd_ / (hd_key(track) + ".flac");
    {
        auto lock = lock_for(out.filename().string());
        std::lock_guard hold(*lock);
        if (is_file(out)) {
            touch(out);
            return out;
        }
        const fs::path part = part_for(out, ".part.flac");
        try {
            conv_.cd_quality(fs::path(track_path(track)), part);
            fs::rename(part, out);
        } catch (const std::exception& e) {
            remove_quietly(part);
            throw RenderError(tr("conversion HD impossible : {msg}", {{"msg", e.what()}}));
        }
    }
    trim_hd();
    return out;
}

void Renderer::prefetch(const std::vector<Json>& tracks, bool compat) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
        for (const auto& t : tracks) {
            const std::string kind = kind_of_track(t);
            if (RETRO_KINDS.count(kind))
                queue_.push_back({false, t});
            else if (compat && conv_.needs_compat && conv_.needs_compat(t))
                queue_.push_back({true, t});
        }
    }
    queue_cv_.notify_all();
}

void Renderer::work() {
    while (true) {
        Op op;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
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

int Renderer::clear_legacy() {
    return clear_finished(legacy_);
}

void Renderer::trim() {
    trim_folder(legacy_, static_cast<std::uint64_t>(std::max(max_mb_(), 0)) * MB);
}

void Renderer::trim_hd() {
    trim_folder(hd_, static_cast<std::uint64_t>(std::max(hd_max_mb_(), 0)) * MB);
}

}  // namespace elvoria::retro
