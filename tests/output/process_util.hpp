#pragma once
// Helpers for tests that run real programs on real files in a temporary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel::test {
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// A shell script with execute permission.
inline void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Whether a process of that id is still running (a zombie waiting to be reaped counts as gone).
inline bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Polls `done` every 10 ms for up to a minute; true once it holds.
template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        usleep(10'000);
    }
    return done();
}

// The names in a folder (not below it), sorted.
inline std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The fields of a RIFF/WAVE image, found chunk by chunk.
struct WavInfo {
    std::uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
    std::uint32_t riff_size = 0, rate = 0, byte_rate = 0, data_size = 0;
    std::size_t data_offset = 0;
    std::vector<std::int16_t> samples;  // for 16-bit PCM
};

inline std::optional<WavInfo> parse_wav(const std::string& b) {
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, b.data() + at, 2);
        return v;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    WavInfo w;
    w.riff_size = u32(4);
    std::size_t at = 12;
    bool have_fmt = false;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt " && at + 24 <= b.size()) {
            w.format = u16(at + 8);
            w.channels = u16(at + 10);
            w.rate = u32(at + 12);
            w.byte_rate = u32(at + 16);
            w.block_align = u16(at + 20);
            w.bits = u16(at + 22);
            have_fmt = true;
        } else if (id == "data") {
            w.data_size = size;
            w.data_offset = at + 8;
            const std::size_t avail = std::min<std::size_t>(size, b.size() - w.data_offset);
            if (w.bits == 16) {
                w.samples.resize(avail / 2);
                // An empty vector may hold no buffer at all, and memcpy must not see a null one.
                if (!w.samples.empty())
                    std::memcpy(w.samples.data(), b.data() + w.data_offset, w.samples.size() * 2);
            }
            return have_fmt ? std::optional<WavInfo>(w) : std::nullopt;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// Decodes an MP3 with the real mpg123 into a WAV file and reads it back.
inline std::optional<WavInfo> decode_mp3(const fs::path& mp3) {
    TempDir dir;
    const fs::path wav = dir / "decoded.wav";
    const RunResult r = run_program({"mpg123", "-q", "-w", wav.string(), mp3.string()}, dir.path());
    if (r.exit_code != 0) return std::nullopt;
    return parse_wav(read_file(wav));
}

}  // namespace dovrel::test
