/*
 * Loads a score and renders its tracks on a thread pool in one of two ways. render_stems plans the
 * score, checks the memory and collects whole signals through render_tracks, which delivers one
 * finished track at a time. stream_tracks passes on pieces while the tracks are still being
 * rendered, so different stretches of the mix can be added at once. Both keep the caller's track
 * order through state guarded by a mutex, and both give up the remaining work after a failure.
 */
#include "synth/render.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/error.hpp"
#include "score/text_file.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

ParsedScore load_score(const std::optional<std::filesystem::path>& input_path,
                       const std::optional<std::string>& text) {
    std::string source;
    if (text) {
        source = *text;
    } else if (input_path) {
        source = read_text_file(*input_path);
    } else {
        throw Error(ErrorKind::InvalidValue, "No score given: neither a text nor a file to read");
    }
    ParsedScore score = parse_file(source);
    refuse(missing_tracks_refusal(score));
    return score;
}

// A thread stores its finished signal under its position and, if nobody is delivering, hands over
// consecutive positions until it meets a gap. If positions finish as 2, 0, 1, the first thread
// finds nothing to deliver, the second delivers 0, and the third delivers 1 and then 2.
void render_tracks(const RenderPlan& plan, std::span<const std::size_t> order, WorkPool& pool,
                   const std::function<void(std::size_t, std::vector<double>&&)>& deliver,
                   std::size_t capacity) {
    // Track i may start only while fewer than `window` tracks before it are still undelivered,
    // which bounds the finished signals held in memory.
    const std::size_t window = pool.workers() + 2;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;  // position in `order` to deliver next
    bool delivering = false;
    bool failed = false;
    std::map<std::size_t, std::vector<double>> ready;

    pool.parallel_for(order.size(), [&](std::size_t i) {
        {
            std::unique_lock lock(mutex);
            // With 3 workers the window is 5, so position 5 waits until position 0 has been
            // delivered and next is 1.
            changed.wait(lock, [&] { return failed || i < next + window; });
            if (failed) return;
        }
        try {
            std::vector<double> signal = render_track(plan.tracks[order[i]], &pool, capacity);
            std::unique_lock lock(mutex);
            ready.emplace(i, std::move(signal));
            // No signal is left behind: it was stored under the lock, and the delivering thread
            // looks for the next one under the same lock before it clears the flag.
            if (delivering) return;  // the thread delivering now will take it in turn
            delivering = true;
            while (!failed) {
                auto it = ready.find(next);
                if (it == ready.end()) break;
                // The signal leaves the map before the unlock, because a failing thread may clear
                // the map during delivery. The delivering flag stays set meanwhile, which keeps
                // calls to deliver from overlapping.
                std::vector<double> sig = std::move(it->second);
                ready.erase(it);
                lock.unlock();
                deliver(order[next], std::move(sig));
                sig = {};
                lock.lock();
                // Counted only after deliver returns, so the window still includes the signal
                // being delivered.
                ++next;
                changed.notify_all();
            }
            delivering = false;
        } catch (...) {
            // Unwinding has already released the lock of the try block, so the mutex can be taken
            // here. The notification frees threads still waiting for the window.
            std::lock_guard lock(mutex);
            failed = true;
            delivering = false;
            ready.clear();
            changed.notify_all();
            throw;
        }
    });
}

// The step is a hundredth of the total rounded up, and at least 1: 250 events give 3, while 40 or
// 0 give 1.
ProgressCounter::ProgressCounter(const RenderProgress& report, std::size_t total)
    : report_(report),
      active_(static_cast<bool>(report)),
      total_(total),
      step_(std::max<std::size_t>(1, (total + 99) / 100)),
      next_(step_) {}

// With a step of 3, two threads may arrive with counts 3 and 4. The first reads 4, reports it and
// moves next_ to 7; the second then reads 4 as well and returns.
void ProgressCounter::report_now() {
    std::lock_guard lock(mutex_);
    const std::size_t now = std::min(done_.load(std::memory_order_relaxed), total_);
    // Threads that passed the same step together: the first one tells it.
    if (any_report_ && now < next_.load(std::memory_order_relaxed)) return;
    reported_ = now;
    any_report_ = true;
    next_.store(now + step_, std::memory_order_relaxed);
    report_(now, total_);
}

void ProgressCounter::finish() {
    if (!active_) return;
    std::lock_guard lock(mutex_);
    // any_report_ is needed for a total of 0, where reported_ equals total_ before anything has
    // been reported.
    if (any_report_ && reported_ == total_) return;
    reported_ = total_;
    any_report_ = true;
    report_(total_, total_);
}

std::size_t count_events(const RenderPlan& plan) {
    std::size_t n = 0;
    for (const TrackPlan& tp : plan.tracks) n += tp.events.size();
    return n;
}

namespace {
// Unwinds a position of stream_tracks after another one has failed. It is caught there and
// dropped, so only the real error leaves the loop.
struct Cancelled {};
}  // namespace

void stream_tracks(
    const RenderPlan& plan, std::span<const std::size_t> order, WorkPool& pool,
    const std::function<void(std::size_t, std::size_t, std::span<double>)>& add,
    const std::function<void(std::size_t, std::size_t)>& finish, std::size_t finish_reach,
    const std::function<void(std::size_t, std::size_t)>& prelude, ProgressCounter* events_done) {
    // Pieces of about 1 MiB: small enough that no track holds much, large enough that the
    // hand-over costs nothing next to the synthesis.
    constexpr std::size_t SEGMENT = std::size_t{1} << 17;
    std::mutex mutex;
    const std::size_t first_track = prelude ? 1 : 0;
    const std::size_t positions = order.size() + first_track;
    std::vector<std::size_t> progress(positions, 0);  // samples passed on, per position
    std::vector<char> finished(positions, 0);
    bool failed = false;

    pool.parallel_for(positions, [&](std::size_t p) {
        // Samples up to `end` may be passed on once every earlier track has passed them or ended.
        // A track that has ended stands aside: the one before it must then have passed `end`,
        // and so on down, so that pieces for one position never meet.
        auto earlier_passed = [&](std::size_t end) {
            // Say position 1 ended at 100,000 and position 0 stands at 131,072, still running.
            // Position 2 may not pass on up to 150,000: position 1 stands aside, but position 0 is
            // short of it. A position that has passed `end` settles the question, since it waited
            // for those before it.
            for (std::size_t j = p; j-- > 0;) {
                if (progress[j] >= end) return true;
                if (finished[j] == 0) return false;
            }
            return true;
        };
        auto wait_for_turn = [&](std::size_t end) {
            // What this condition reads changes under the mutex, and each change is followed by
            // pool.wake after the lock is released.
            pool.help_until([&] {
                std::lock_guard lock(mutex);
                return failed || earlier_passed(end);
            });
            std::lock_guard lock(mutex);
            // The wait ends on a failure as well as on a turn. A turn once reached cannot be lost,
            // because progress only grows.
            if (failed) throw Cancelled{};
        };
        try {
            if (p < first_track) {
                for (std::size_t begin = 0; begin < plan.max_len; begin += SEGMENT) {
                    const std::size_t end = std::min(plan.max_len, begin + SEGMENT);
                    prelude(begin, end);
                    {
                        std::lock_guard lock(mutex);
                        // Set only after prelude returns, so no track adds to a range that is
                        // still being laid down.
                        progress[p] = end;
                    }
                    pool.wake();
                }
                {
                    std::lock_guard lock(mutex);
                    finished[p] = 1;
                }
                pool.wake();
                return;
            }
            const std::size_t index = order[p - first_track];
            const TrackPlan& tp = plan.tracks[index];
            TrackRenderer renderer(tp, &pool);
            std::vector<double> pending;
            pending.reserve(2 * SEGMENT);
            std::size_t offset = 0;
            auto pass_on = [&] {
                const std::size_t end = offset + pending.size();
                wait_for_turn(end);
                add(index, offset, pending);
                offset = end;
                pending.clear();
                {
                    std::lock_guard lock(mutex);
                    // add runs without the lock; moving progress only afterwards keeps later
                    // positions out of these samples until they are written.
                    progress[p] = end;
                }
                pool.wake();
            };
            while (!renderer.done()) {
                renderer.render_next(pending);
                if (events_done) events_done->event_done();
                // Pieces are cut only between calls of render_next, so they can exceed SEGMENT:
                // 131,000 samples pending plus 22,050 more go on as one piece of 153,050.
                if (pending.size() >= SEGMENT) pass_on();
            }
            // Passes on the remainder, after which offset is the track's full length, as finish
            // expects.
            pass_on();
            // Progress never goes beyond max_len, so without the cap a track ending near the end
            // of the mix would wait for all earlier tracks to end.
            wait_for_turn(std::min(plan.max_len, offset + finish_reach));
            finish(index, offset);
            {
                std::lock_guard lock(mutex);
                // Marked only after finish returns, so later tracks also wait for what it writes
                // past the track's end.
                finished[p] = 1;
            }
            pool.wake();
        } catch (const Cancelled&) {
            return;
        } catch (...) {
            {
                std::lock_guard lock(mutex);
                failed = true;
            }
            pool.wake();
            throw;
        }
    });
}

// Stems are padded to the mix length, so short tracks count in full. Three one-hour tracks take
// 3,810,240,000 bytes and pass; four take 5,080,320,000 and are refused.
void check_stems_memory(const RenderPlan& plan) {
    constexpr std::uint64_t BYTES_PER_SAMPLE = sizeof(double);
    const auto tracks = static_cast<std::uint64_t>(plan.tracks.size());
    const auto length = static_cast<std::uint64_t>(plan.max_len);
    // A track is at most MAX_TRACK_SAMPLES long, so only a score of billions of tracks could
    // overflow this product, and those never get past the reader.
    const std::uint64_t bytes = tracks * length * BYTES_PER_SAMPLE;
    if (bytes <= MAX_STEMS_BYTES) return;
    throw Error(ErrorKind::Range,
                "The stems of this score would take " + std::to_string(bytes) +
                    " bytes of memory (" + std::to_string(tracks) + " tracks of " +
                    clock_text(static_cast<double>(length) / SAMPLE_RATE) + " each, " +
                    std::to_string(BYTES_PER_SAMPLE) + " bytes a sample), more than the limit of " +
                    std::to_string(MAX_STEMS_BYTES) +
                    " (three tracks of an hour); render the whole mix instead, or fewer tracks "
                    "at a time");
}

std::vector<Stem> render_stems(const std::optional<std::filesystem::path>& input_path,
                               const std::optional<std::string>& text, Random& rng) {
    const ParsedScore score = load_score(input_path, text);
    const RenderPlan plan = plan_render(score, rng);
    check_stems_memory(plan);
    std::vector<Stem> stems(plan.tracks.size());
    std::vector<std::size_t> order(plan.tracks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    WorkPool pool(WorkPool::default_workers());
    render_tracks(
        plan, order, pool,
        [&](std::size_t index, std::vector<double>&& signal) {
            // The signal was allocated with capacity max_len, so this padding does not move it.
            signal.resize(plan.max_len, 0.0);
            stems[index] = Stem{plan.tracks[index].track->name, std::move(signal)};
        },
        plan.max_len);
    return stems;
}

// Works byte by byte: "Lead 1/2" becomes "Lead_1_2", ".x" becomes "_.x", and an empty name becomes
// "_". Different names can give the same result, as "A/B" and "A B" do.
std::string stem_file_stem(std::string_view track_name) {
    std::string out;
    for (const char ch : track_name) {
        // Where plain char is signed, bytes from 0x80 up would be negative and fail the last test
        // below.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                          c >= 0x80;  // UTF-8 letters stay
        out += keep ? ch : '_';
    }
    if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
    return out;
}

}  // namespace dovrel
