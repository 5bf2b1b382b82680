#pragma once
// The program's one upper-caser. The reader compares keywords and names in upper case, and an
// instrument is chosen by the upper-cased track name, so both must map text the same way.

#include <string>
#include <string_view>

namespace dovrel {

// Full Unicode upper-casing of UTF-8 text in the root locale ("bb3" -> "BB3", "ß" -> "SS").
// Bytes that are not UTF-8 become U+FFFD.
std::string upper_case(std::string_view utf8);

}  // namespace dovrel
