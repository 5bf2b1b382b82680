#include "synth/mix.hpp"

#include "common/error.hpp"

namespace dovrel {
Mix synthesize_mix(const std::optional<std::filesystem::path>&, bool, const std::optional<std::string>&,
                   Random&) {
    throw Error(ErrorKind::Other, "renderer not built yet");
}
}  // namespace dovrel
