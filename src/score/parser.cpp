#include "common/error.hpp"
#include "score/score.hpp"

namespace dovrel {
const std::string_view LANGUAGE_REF = "";
ParsedScore parse_file(std::string_view) { throw Error(ErrorKind::Other, "parser not built yet"); }
}  // namespace dovrel
