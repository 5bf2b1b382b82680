#include "pipeline/batch.hpp"

#include "common/error.hpp"
#include "generator/lofi.hpp"
#include "output/pending_file.hpp"

namespace dovrel {

void run_batch(const BatchSettings& settings, const BatchHooks& h, int& last_number) {
    const std::filesystem::path& dir = settings.dir;
    Random& rng = settings.composer ? *settings.composer : thread_random();

    last_number = count_songs(dir);
    remove_stale_pending_files(dir);
    for (int pass = 0; !settings.count || pass < *settings.count; ++pass) {
        if (h.stop_requested && h.stop_requested()) return;
        // Counting can land on a number whose files exist (songs deleted or moved, other names
        // matching, other writers in the folder): the number shown is the next free one, and
        // the song takes the first number it can claim from there once it is composed, so no
        // song is ever overwritten.
        int number = last_number = next_free_song(dir, last_number + 1);
        // One source for the style, the length and the song, so a seeded batch repeats.
        const std::string style =
            settings.style ? *settings.style
                           : std::string(STYLE_NAMES[rng.choice_index(STYLE_NAMES.size())]);
        const double minutes = settings.minutes ? *settings.minutes : rng.uniform(2.0, 6.0);
        if (h.pass_started && !h.pass_started(number)) return;

        std::string text = generate_lofi("Random", style, minutes, rng);
        if (h.composed && !h.composed(number, text)) return;

        // The number is claimed with the whole score: its file is never seen empty, and the
        // claim is given up again (the file removed) when the song is not saved.
        SongClaim claim;
        std::string claim_error;
        try {
            claim = claim_song(dir, number, text);
            number = last_number = claim.number();
        } catch (const std::exception& e) {
            if (!h.claim_failed || !h.claim_failed(number, e)) return;
            claim_error = e.what();
        }

        if (h.render_starting && !h.render_starting()) return;
        Mix mix;
        try {
            if (h.rendering) h.rendering(number, text);
            mix = synthesize_mix(std::nullopt, false, text, thread_random(),
                                 h.progress ? h.progress() : RenderProgress{});
        } catch (const std::exception& e) {
            if (h.render_ended) h.render_ended();
            if (h.render_failed) h.render_failed(number, e);
            continue;
        } catch (...) {
            if (h.render_ended) h.render_ended();
            throw;
        }
        if (h.render_ended) h.render_ended();
        if (h.rendered && !h.rendered(number)) return;

        SavedSong files;
        try {
            if (!claim.held()) throw Error(ErrorKind::Io, claim_error);
            SongOptions options;
            options.gains = h.gains ? h.gains() : std::nullopt;
            options.loudness_lufs = settings.loudness_lufs;
            files = save_song(claim, mix.samples, mix.output_rate, options);
        } catch (const std::exception& e) {
            if (h.save_failed) h.save_failed(number, e);
            continue;
        }
        if (h.saved) h.saved(BatchSong{number, style, std::move(text), std::move(mix), files});
    }
}

}  // namespace dovrel
