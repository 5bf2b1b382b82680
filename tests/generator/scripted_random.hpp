#pragma once
// A Random whose draws are written out in advance. Each call takes the next scripted draw and
// checks that it is the kind and range the script expected, so a test both feeds values and
// verifies the order and ranges of the draws the code makes.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>

#include "common/random.hpp"

namespace dovrel::testing {

class ScriptedRandom : public Random {
  public:
    // randint(lo, hi) -> value. choice_index(n) is randint(0, n - 1).
    ScriptedRandom& randint(std::int64_t lo, std::int64_t hi, std::int64_t value) {
        draws_.push_back({Kind::Randint, double(lo), double(hi), double(value)});
        return *this;
    }
    // uniform(a, b) -> value.
    ScriptedRandom& uniform(double a, double b, double value) {
        draws_.push_back({Kind::Uniform, a, b, value});
        return *this;
    }
    // random() -> value; weighted_index draws one of these.
    ScriptedRandom& random(double value) {
        draws_.push_back({Kind::Random, 0.0, 1.0, value});
        return *this;
    }

    double random() override { return next(Kind::Random, 0.0, 1.0); }
    std::int64_t randint(std::int64_t lo, std::int64_t hi) override {
        return static_cast<std::int64_t>(next(Kind::Randint, double(lo), double(hi)));
    }
    double uniform(double a, double b) override { return next(Kind::Uniform, a, b); }

    std::size_t remaining() const { return draws_.size(); }
    int unexpected() const { return unexpected_; }

  private:
    enum class Kind { Randint, Uniform, Random };
    struct Draw {
        Kind kind;
        double lo, hi, value;
    };
    static std::string describe(Kind k, double lo, double hi) {
        const char* name = k == Kind::Randint   ? "randint"
                           : k == Kind::Uniform ? "uniform"
                                                : "random";
        return std::string(name) + "(" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
    }

    double next(Kind kind, double lo, double hi) {
        if (draws_.empty()) {
            ADD_FAILURE() << "draw beyond the script: " << describe(kind, lo, hi);
            ++unexpected_;
            return lo;
        }
        const Draw d = draws_.front();
        draws_.pop_front();
        if (d.kind != kind || d.lo != lo || d.hi != hi) {
            ADD_FAILURE() << "scripted " << describe(d.kind, d.lo, d.hi) << " but code drew "
                          << describe(kind, lo, hi);
            ++unexpected_;
        }
        return d.value;
    }

    std::deque<Draw> draws_;
    int unexpected_ = 0;
};

}  // namespace dovrel::testing
