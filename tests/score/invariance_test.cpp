// Scores written without the "DOVREL 2" line read, render and export exactly as they always
// have: hashes of the parse JSON, of a render with a fixed seed and of the MIDI files of every
// example, every score of the fuzz corpus and fifty generated songs, compared with the hashes
// in invariance_hashes.txt. With DOVREL_WRITE_INVARIANCE set to a path, the test writes the
// hashes it computes there instead (how the fixture was made, on the tree before the language
// grew). Scores with the line "DOVREL 2" are left out: they have no before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "midi/score_to_midi.hpp"
#include "midi/smf_file.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"
#include "synth/track.hpp"
#include "synth/vecmath.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/parse_json.hpp"

namespace dovrel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t RENDER_SEED = 20261216;
constexpr std::uint64_t MIDI_SEED = 77;
// A render hashes the whole mix of a score this long at most, and of every score the plan and
// the first samples of each track.
constexpr std::size_t FULL_MIX_SAMPLES = 44100 * 12;
constexpr std::size_t TRACK_PREFIX_SAMPLES = 44100 * 2;

struct Fnv {
    std::uint64_t h = 1469598103934665603ULL;
    void add(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ULL;
        }
    }
    void add(std::string_view s) { add(s.data(), s.size()); }
    template <class T>
    void add_value(const T& v) {
        add(&v, sizeof v);
    }
    std::string hex() const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        return buf;
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Sample {
    std::string name;
    std::string text;
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    const fs::path src(DOVREL_SOURCE_DIR);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(src / "examples"))
        if (e.path().extension() == ".dovrel") files.push_back(e.path());
    for (const char* sub : {"fuzz/corpus/parse", "fuzz/corpus/render"})
        for (const auto& e : fs::directory_iterator(src / sub)) files.push_back(e.path());
    for (const fs::path& f : files) {
        std::string text = read_file(f);
        // The fuzzers read a score that holds an unpaired surrogate or other bytes no tool
        // passes on as they are; the same bytes go to the reader here.
        out.push_back({fs::relative(f, src).generic_string(), std::move(text)});
    }
    std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
    for (int seed = 1; seed <= 50; ++seed) {
        SeededRandom rng(static_cast<std::uint64_t>(seed));
        const std::string_view style = STYLE_NAMES[static_cast<std::size_t>(seed) % STYLE_NAMES.size()];
        out.push_back({"generated/" + std::to_string(seed), generate_lofi("Random", style, std::nullopt, rng)});
    }
    return out;
}

std::string failure(const std::exception& e) {
    Fnv f;
    f.add(e.what());
    return "error-" + f.hex();
}

std::string parse_hash(const ParsedScore& score) {
    Fnv f;
    f.add(tool::parse_json_text(score));
    return f.hex();
}

std::string midi_hash(const ParsedScore& score, midi::MidiTiming timing, const TempDir& dir) {
    try {
        SeededRandom rng(MIDI_SEED);
        const midi::MidiSong song = midi::score_to_midi(score, timing, rng);
        const fs::path out = dir / "song.mid";
        midi::save_midi(song, out);
        Fnv f;
        f.add(read_file(out));
        fs::remove(out);
        return f.hex();
    } catch (const std::exception& e) {
        return failure(e);
    }
}

std::string render_hash(const ParsedScore& score) {
    try {
        Fnv f;
        SeededRandom rng(RENDER_SEED);
        const RenderPlan plan = plan_render(score, rng);
        f.add_value(plan.spb);
        f.add_value(plan.max_len);
        for (const TrackPlan& tp : plan.tracks) {
            f.add(tp.upper_name);
            f.add_value(tp.seed);
            f.add_value(tp.length);
            for (const EventPlan& ep : tp.events) {
                f.add_value(ep.delay);
                f.add_value(ep.num_samples);
            }
            // The first samples of the track, event by event.
            TrackRenderer renderer(tp, nullptr);
            std::vector<double> signal;
            std::size_t next = 0;
            while (!renderer.done() && signal.size() < TRACK_PREFIX_SAMPLES) {
                const EventPlan& ep = tp.events[next++];
                const auto gap = static_cast<std::size_t>(ep.delay < 0 ? -ep.delay : ep.delay);
                if (gap + ep.num_samples > 4 * TRACK_PREFIX_SAMPLES) break;
                renderer.render_next(signal);
            }
            f.add(signal.data(), signal.size() * sizeof(double));
        }
        if (plan.max_len > 0 && plan.max_len <= FULL_MIX_SAMPLES) {
            SeededRandom mix_rng(RENDER_SEED);
            RenderOptions options;
            options.workers = 0;
            options.random = &mix_rng;
            const Mix mix = render_mix(score, options);
            f.add(mix.samples.data(), mix.samples.size() * sizeof(float));
        }
        return f.hex();
    } catch (const std::exception& e) {
        return failure(e);
    }
}

std::map<std::string, std::string> compute() {
    vec::set_backend(vec::Backend::Scalar);
    std::map<std::string, std::string> hashes;
    TempDir dir;
    for (const Sample& s : samples()) {
        std::string parse, render, midi_written, midi_played;
        try {
            const ParsedScore score = parse_file(s.text);
            // Scores that opt in to the extended language (examples of it) have no before.
            if (score.extended()) continue;
            parse = parse_hash(score);
            render = render_hash(score);
            midi_written = midi_hash(score, midi::MidiTiming::as_written, dir);
            midi_played = midi_hash(score, midi::MidiTiming::humanized, dir);
        } catch (const std::exception& e) {
            parse = render = midi_written = midi_played = failure(e);
        }
        hashes[s.name + " parse"] = parse;
        hashes[s.name + " render"] = render;
        hashes[s.name + " midi"] = midi_written;
        hashes[s.name + " midi-humanized"] = midi_played;
    }
    vec::set_backend(vec::best_backend());
    return hashes;
}

TEST(Invariance, PlainScoresReadRenderAndExportAsBefore) {
    const std::map<std::string, std::string> now = compute();
    if (const char* out = std::getenv("DOVREL_WRITE_INVARIANCE")) {
        std::ofstream file(out);
        for (const auto& [key, hash] : now) file << key << ' ' << hash << '\n';
        ASSERT_TRUE(file.good());
        GTEST_SKIP() << "hashes written to " << out;
    }
    const fs::path fixture = fs::path(DOVREL_SOURCE_DIR) / "tests/score/invariance_hashes.txt";
    std::ifstream in(fixture);
    ASSERT_TRUE(in) << fixture;
    std::map<std::string, std::string> before;
    for (std::string line; std::getline(in, line);) {
        const std::size_t sp = line.rfind(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        before[line.substr(0, sp)] = line.substr(sp + 1);
    }
    ASSERT_GT(before.size(), 4U * 100);
    for (const auto& [key, hash] : before) {
        const auto it = now.find(key);
        if (it == now.end()) {
            ADD_FAILURE() << "no longer computed: " << key;
            continue;
        }
        EXPECT_EQ(it->second, hash) << key;
    }
    EXPECT_EQ(now.size(), before.size());
}

}  // namespace
}  // namespace dovrel::test
