#include "pipeline/song.hpp"

#include "common/error.hpp"
#include "output/export.hpp"
#include "score/text_file.hpp"
#include "synth/mix.hpp"

namespace dovrel {

void synthesize(const std::filesystem::path& input_path,
                const std::filesystem::path& output_path, bool vintage_mode,
                const std::optional<EqGains>& eq_gains) {
    // Read once, so the song carries exactly the score it was rendered from.
    const std::string text = read_text_file(input_path);
    if (output_path.empty()) throw Error(ErrorKind::Io, "No output file was named");
    const Mix mix = synthesize_mix(std::nullopt, vintage_mode, text);
    save_mp3(mix.samples, output_path, mix.rate, eq_gains,
             SongText{input_path.stem().string(), text});
}

}  // namespace dovrel
