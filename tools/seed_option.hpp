#pragma once
// The --seed option of the commands that take one: a whole decimal number from 0 to 2^64 - 1.

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace dovrel::tool {

// Refuses everything but decimal digits whose value fits 64 bits: "1.5", "1e3", "-1", "+5",
// "0x10", " 5" and 18446744073709551616 alike, where the plain conversion would round, read
// hexadecimal or octal, or saturate without a word. Hands the number on without leading zeros,
// since the conversion behind it reads "010" as octal.
inline CLI::Validator seed_number() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            std::uint64_t n = 0;
            const char* end = value.data() + value.size();
            const bool digits =
                !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            const auto [ptr, ec] = std::from_chars(value.data(), end, n);
            if (!digits || ec != std::errc{} || ptr != end)
                return "the seed must be a whole number from 0 to 18446744073709551615, not \"" +
                       value + "\"";
            value = std::to_string(n);
            return {};
        },
        "0..18446744073709551615", "seed");
}

inline CLI::Option* add_seed_option(CLI::App* cmd, std::uint64_t& seed, const std::string& help) {
    return cmd->add_option("--seed", seed, help)->transform(seed_number());
}

}  // namespace dovrel::tool
