#include "tools/commands.hpp"

namespace dovrel::tool {
void add_generate_command(CLI::App&, int&) {}
}  // namespace dovrel::tool
