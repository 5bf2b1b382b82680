#include "generator/lofi.hpp"

#include "common/error.hpp"

namespace dovrel {
std::string generate_lofi(std::string_view, std::string_view, std::optional<double>, Random&) {
    throw Error(ErrorKind::Other, "generator not built yet");
}
}  // namespace dovrel
