// dovrel-tool index DIR [--json]: lists the songs in a folder from their tags and headers alone
// (never their audio), skipping the hidden files of songs still being written. For each song:
// its file, title, seed and song number (seed-named batch songs), style, length, integrated
// loudness (when its tag holds it, as batch songs' do) and whether the score it carries
// renders. A file that is damaged or cannot be read is reported on its line (and on standard
// error without --json) and the exit status is then 1.
//
// Without --json, one line per song, fields separated by tabs under a header line; a field
// that is not known is "-". With --json, one JSON object per line.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/catalogue.hpp"
#include "tools/commands.hpp"

namespace dovrel::tool {

namespace {

struct IndexOptions {
    std::string dir;
    bool json = false;
};

std::string clock(double seconds) {
    char buf[32];
    const auto whole = static_cast<long long>(std::llround(seconds));
    std::snprintf(buf, sizeof buf, "%lld:%02lld", whole / 60, whole % 60);
    return buf;
}

std::string score_state(const CatalogueEntry& e) {
    if (!e.has_score) return "no score";
    return e.renders ? "renders" : "does not render: " + e.score_problem;
}

nlohmann::json entry_json(const CatalogueEntry& e) {
    nlohmann::json j;
    j["file"] = e.file;
    if (!e.damage.empty()) {
        j["damaged"] = e.damage;
        return j;
    }
    j["format"] = e.format;
    j["title"] = e.title;
    j["seed"] = e.seed ? nlohmann::json(*e.seed) : nlohmann::json(nullptr);
    j["song"] = e.song ? nlohmann::json(*e.song) : nlohmann::json(nullptr);
    j["style"] = e.style ? nlohmann::json(*e.style) : nlohmann::json(nullptr);
    j["seconds"] = std::round(e.seconds * 1000.0) / 1000.0;
    j["loudness_lufs"] =
        e.loudness_lufs ? nlohmann::json(*e.loudness_lufs) : nlohmann::json(nullptr);
    j["has_score"] = e.has_score;
    j["renders"] = e.renders;
    if (e.has_score && !e.renders) j["score_problem"] = e.score_problem;
    return j;
}

void run_index(const IndexOptions& opts, int& status) {
    const std::vector<CatalogueEntry> entries = catalogue(opts.dir);
    if (!opts.json) std::cout << "file\ttitle\tseed\tsong\tstyle\tlength\tloudness\tscore\n";
    for (const CatalogueEntry& e : entries) {
        if (!e.damage.empty()) status = 1;
        if (opts.json) {
            // Invalid UTF-8 in a title is replaced rather than ending the listing.
            std::cout << entry_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << '\n';
            continue;
        }
        if (!e.damage.empty()) {
            std::cout << e.file << "\tdamaged: " << e.damage << '\n';
            std::cerr << "index: " << e.file << " is damaged: " << e.damage << '\n';
            continue;
        }
        char loudness[32] = "-";
        if (e.loudness_lufs) std::snprintf(loudness, sizeof loudness, "%.1f LUFS", *e.loudness_lufs);
        std::cout << e.file << '\t' << (e.title.empty() ? "-" : e.title) << '\t'
                  << (e.seed ? std::to_string(*e.seed) : "-") << '\t'
                  << (e.song ? std::to_string(*e.song) : "-") << '\t' << e.style.value_or("-")
                  << '\t' << clock(e.seconds) << '\t' << loudness << '\t' << score_state(e)
                  << '\n';
    }
    finish_output("cannot write to standard output");
}

}  // namespace

void add_index_command(CLI::App& app, int& status) {
    auto opts = std::make_shared<IndexOptions>();
    CLI::App* cmd = app.add_subcommand(
        "index", "List the songs in DIR from their tags: title, seed, style, length, loudness "
                 "and whether their score renders");
    cmd->add_option("DIR", opts->dir, "Folder of songs")->required();
    cmd->add_flag("--json", opts->json, "One JSON object per song and line");
    cmd->callback(
        [opts, &status] { run_command("index", status, [&] { run_index(*opts, status); }); });
}

}  // namespace dovrel::tool
