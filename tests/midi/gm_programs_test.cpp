// The GM table: programs, channels and keywords agree with the instrument rules.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "midi/gm_programs.hpp"

namespace dovrel::midi {
namespace {

// Goes from table to program number and back, so an entry whose program the family mapping gives
// to another instrument fails under its GM name.
TEST(GmPrograms, EachInstrumentsProgramReadsBackAsThatInstrument) {
    for (const GmVoice& v : GM_VOICES)
        EXPECT_EQ(instrument_for_program(v.program), v.instrument) << v.gm_name;
}

TEST(GmPrograms, EveryInstrumentHasItsOwnChannelAndNoneUsesTheDrumChannel) {
    std::set<int> channels;
    std::set<std::string_view> instruments;
    for (const GmVoice& v : GM_VOICES) {
        EXPECT_NE(v.channel, DRUM_CHANNEL);
        // insert().second is false for a value already in the set, so the second entry to use a
        // channel is the one reported.
        EXPECT_TRUE(channels.insert(v.channel).second) << v.gm_name;
        EXPECT_TRUE(instruments.insert(instrument_name(v.instrument)).second) << v.gm_name;
        EXPECT_EQ(gm_voice(v.instrument).program, v.program);
    }
    // Each name above had to be new, so equal sizes mean one entry per voice; a voice added to
    // only one of the two tables fails here.
    EXPECT_EQ(instruments.size(), VOICES.size());  // every voice of the table
    // Asking for the drum instrument must yield the lead's entry.
    EXPECT_EQ(gm_voice(Instrument::drum()).instrument, instrument("lead"));
}

// A keyword behind "_" selects its instrument after any name that selects none, also where the
// keyword glued to the name would make another keyword ("Dee" + "Pad" holds "EP").
TEST(GmPrograms, KeywordAfterAnUnderscoreSelectsTheInstrument) {
    for (const std::string prefix : {"Dee", "Track7", "Chords", "Lea", "x"}) {
        // The prefix alone has to fall back to lead; if it selected something itself, the loop
        // below would not show that the keyword decides.
        ASSERT_EQ(instrument_for_upper_name(upper_case(prefix)), instrument("lead"));
        for (const GmVoice& v : GM_VOICES) {
            // An entry without a keyword cannot be chosen by name; the name would end at the "_".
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
    // Neighbouring programs can part ways: within 40 to 47, 40 is strings, 45 pluck and 47 lead,
    // so a mapping by blocks of eight alone would fail.
    const Case cases[] = {
        {0, instrument("rhodes")},   {4, instrument("rhodes")},   {5, instrument("rhodes")},
        {6, instrument("pluck")},    {8, instrument("glass")},    {15, instrument("glass")},
        {16, instrument("pad")},     {24, instrument("pluck")},   {33, instrument("bass")},
        {39, instrument("bass")},    {40, instrument("strings")}, {45, instrument("pluck")},
        {47, instrument("lead")},    {48, instrument("strings")}, {52, instrument("pad")},
        {56, instrument("lead")},    {80, instrument("lead")},    {88, instrument("pad")},
        {103, instrument("pad")},    {105, instrument("pluck")},  {108, instrument("glass")},
        {112, instrument("glass")},  {115, instrument("lead")},   {127, instrument("lead")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instrument_for_program(c.program), c.instrument) << c.program;
}

}  // namespace
}  // namespace dovrel::midi
