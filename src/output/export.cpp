#include "output/export.hpp"

#include "common/error.hpp"

namespace dovrel {
const std::string& LAME_BIN() {
    static const std::string bin = "lame";
    return bin;
}
void synthesize(const std::filesystem::path&, const std::filesystem::path&, bool,
                const std::optional<EqGains>&) {
    throw Error(ErrorKind::Other, "export not built yet");
}
}  // namespace dovrel
