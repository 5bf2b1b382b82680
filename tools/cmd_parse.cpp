#include "tools/commands.hpp"

namespace dovrel::tool {
void add_parse_command(CLI::App&, int&) {}
}  // namespace dovrel::tool
