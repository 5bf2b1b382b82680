#pragma once
// Failures of the engine: an exception with a kind (what sort of fault) and a message
// written for a person. Thrown where the fault is found, caught by the front ends.

#include <stdexcept>
#include <string>
#include <string_view>

namespace dovrel {

enum class ErrorKind {
    InvalidValue,   // text that cannot be read as the value it must be
    Range,          // a value outside what can be computed or stored
    ZeroDivision,   // a division by zero (a tempo of 0)
    Io,             // a file or folder that cannot be read or written
    Encoder,        // the MP3 encoder could not be started or failed
    Other,
};

constexpr std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidValue: return "invalid value";
        case ErrorKind::Range: return "range";
        case ErrorKind::ZeroDivision: return "division by zero";
        case ErrorKind::Io: return "I/O";
        case ErrorKind::Encoder: return "encoder";
        case ErrorKind::Other: return "other";
    }
    return "other";
}

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

}  // namespace dovrel
