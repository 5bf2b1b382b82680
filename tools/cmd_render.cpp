#include "tools/commands.hpp"

namespace dovrel::tool {
void add_render_commands(CLI::App&, int&) {}
}  // namespace dovrel::tool
