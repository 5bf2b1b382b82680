// The GM table: programs, channels and keywords agree with the instrument rules.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "midi/gm_programs.hpp"

namespace dovrel::midi {
namespace {

TEST(GmPrograms, EachInstrumentsProgramReadsBackAsThatInstrument) {
    for (const GmVoice& v : GM_VOICES)
        EXPECT_EQ(instrument_for_program(v.program), v.instrument) << v.gm_name;
}

TEST(GmPrograms, EveryInstrumentHasItsOwnChannelAndNoneUsesTheDrumChannel) {
    std::set<int> channels;
    std::set<Instrument> instruments;
    for (const GmVoice& v : GM_VOICES) {
        EXPECT_NE(v.channel, DRUM_CHANNEL);
        EXPECT_TRUE(channels.insert(v.channel).second) << v.gm_name;
        EXPECT_TRUE(instruments.insert(v.instrument).second) << v.gm_name;
        EXPECT_EQ(gm_voice(v.instrument).program, v.program);
    }
    EXPECT_EQ(instruments.size(), 7u);  // every pitched instrument
    EXPECT_EQ(gm_voice(Instrument::drum).instrument, Instrument::lead);
}

// A keyword behind "_" selects its instrument after any name that selects none, also where the
// keyword glued to the name would make another keyword ("Dee" + "Pad" holds "EP").
TEST(GmPrograms, KeywordAfterAnUnderscoreSelectsTheInstrument) {
    for (const std::string prefix : {"Dee", "Track7", "Chords", "Lea", "x"}) {
        ASSERT_EQ(instrument_for_upper_name(upper_case(prefix)), Instrument::lead);
        for (const GmVoice& v : GM_VOICES) {
            if (v.keyword.empty()) continue;
            const std::string name = prefix + "_" + std::string(v.keyword);
            EXPECT_EQ(instrument_for_upper_name(upper_case(name)), v.instrument) << name;
        }
    }
}

TEST(GmPrograms, ProgramFamiliesMapToTheNearestInstrument) {
    struct Case {
        int program;
        Instrument instrument;
    };
    const Case cases[] = {
        {0, Instrument::rhodes},   {4, Instrument::rhodes},   {5, Instrument::rhodes},
        {6, Instrument::pluck},    {8, Instrument::glass},    {15, Instrument::glass},
        {16, Instrument::pad},     {24, Instrument::pluck},   {33, Instrument::bass},
        {39, Instrument::bass},    {40, Instrument::strings}, {45, Instrument::pluck},
        {47, Instrument::lead},    {48, Instrument::strings}, {52, Instrument::pad},
        {56, Instrument::lead},    {80, Instrument::lead},    {88, Instrument::pad},
        {103, Instrument::pad},    {105, Instrument::pluck},  {108, Instrument::glass},
        {112, Instrument::glass},  {115, Instrument::lead},   {127, Instrument::lead},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instrument_for_program(c.program), c.instrument) << c.program;
}

}  // namespace
}  // namespace dovrel::midi
