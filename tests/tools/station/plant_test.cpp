// The plant file: [QUANDEL] read by the driver's rules, the simulator's own
// sections, and the messages for files that cannot be used.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "plant.h"
#include "temp_dir.h"

namespace station {
namespace {

// A plant with just enough station to load, plus the given lines.
Plant load(const std::string& extra)
{
    // The station section goes last, so that keys at the end of extra stay in their own section.
    // It is needed because a plant without any station is refused. The check is an EXPECT since
    // ASSERT cannot be used in a function that returns a value.
    Plant plant;
    std::string error;
    EXPECT_TRUE(parse_plant(extra + "\n[station 1]\nDO.size = 1\n", "test.ini", plant, error)) << error;
    return plant;
}

// Gives back the message of a text that must be refused; the plant it was parsed into is dropped.
std::string load_error(const std::string& text)
{
    Plant plant;
    std::string error;
    EXPECT_FALSE(parse_plant(text, "test.ini", plant, error)) << text;
    return error;
}

// The rules themselves are the driver's reader's, tested with it
// (tests/driver/config/names_test.cpp); the simulator reads the section
// through it, with keys and the section's name in any case as its file
// reader gives them.
TEST(StationPlant, NamesAreTheDriversReading)
{
    Plant plant = load(
        "[quandel]\n"
        "DT1 = FLOW:n\nDT2 = FLOW2:Int\nDT3 = MODE:s\nDT4 = BAD:x\nDT07 = BAD:N\ndt8 = LOWER:N\n"
        "S3 = RUN:STOP\nS4 = GO\n"
        "T7 = TANK:7\nT9 = " + std::string(100, 'N') + "\n");
    // Item 0 is PV without any DT entry; DTn fills items[n], so DT1 is at index 1.
    EXPECT_EQ(plant.items[0].name, "PV");
    EXPECT_EQ(plant.items[1].type, ItemType::number);
    EXPECT_EQ(plant.items[2].name, "FLOW2");
    EXPECT_EQ(plant.items[2].type, ItemType::integer);
    EXPECT_EQ(plant.items[3].type, ItemType::text);
    // DT4 has an unknown type letter and DT07 a leading zero. Neither is an error: the load goes
    // on, and items 4 and 7 stay without type and name.
    for (int n : {4, 7}) {
        EXPECT_EQ(plant.items[n].type, ItemType::none) << n;
        EXPECT_TRUE(plant.items[n].name.empty()) << n;
    }
    EXPECT_EQ(plant.items[8].name, "LOWER");
    EXPECT_EQ(plant.states[3].on, "RUN");
    EXPECT_EQ(plant.states[3].off, "STOP");
    // S4 = GO has no colon, so the state has an on text and no off text.
    EXPECT_FALSE(plant.states[4].off);
    // Unlike item and state entries, a tag name is not split at its colon.
    EXPECT_EQ(plant.tag_names[7], "TANK:7");
    // The 100 characters given are cut to 80.
    EXPECT_EQ(plant.tag_names[9], std::string(80, 'N'));
    EXPECT_EQ(plant.find_tag_name("TANK:7"), 7);
    // A name entry alone makes tag 7 exist, with no [tag 7] section.
    EXPECT_TRUE(plant.has_tag(7));
    EXPECT_FALSE(plant.has_tag(8));
}

TEST(StationPlant, NamesTheDriverLeavesOutAreToldWithFileAndKey)
{
    // The load succeeds, as left-out names give warnings, not an error. Comparing the whole list
    // also fixes its order: DT1 comes before T13 although the text has it last.
    Plant plant = load("[QUANDEL]\nT12 = LEVEL\nT13 = LEVEL\nDT1 = FL\tOW:N\n");
    EXPECT_EQ(plant.tag_names[13], "");
    EXPECT_EQ(plant.warnings, (std::vector<std::string>{
                                  "test.ini: [QUANDEL] DT1: holds a control character (0x09), not loaded",
                                  "test.ini: [QUANDEL] T13: repeats the name of T12, not loaded",
                              }));
}

TEST(StationPlant, AreasTakeValuesInTheirItemsForm)
{
    Plant plant = load(
        "[QUANDEL]\nDT1 = MODE:S\nDT2 = COUNT:I\n"
        "[station 2]\n"
        "lp0010 = 1.50, 2  3e1\n"
        "LP0010MODE = MAN, AUTO RUN\n"
        "LP0010count = -7\n"
        "SD.size = 100\n"
        "?0000 = 9\n");
    const Area& lp = plant.stations.at(2).areas.at("LP");
    // The size follows from the highest address set: three values from address 10 fill 10, 11 and
    // 12, so the area needs 13.
    EXPECT_EQ(lp.size, 13);
    // Values are keyed by address and item number and held as text in a plain form: 1.50 becomes
    // 1.5 and 3e1 becomes 30. Numbers may be parted by commas or blanks.
    EXPECT_EQ(lp.values.at({10, 0}), "1.5");
    EXPECT_EQ(lp.values.at({11, 0}), "2");
    EXPECT_EQ(lp.values.at({12, 0}), "30");
    // For a text item only the comma parts values here, so the blank inside AUTO RUN is kept.
    EXPECT_EQ(lp.values.at({11, 1}), "AUTO RUN");
    EXPECT_EQ(lp.values.at({10, 2}), "-7");
    // A size can be given without setting a single value.
    EXPECT_EQ(plant.stations.at(2).areas.at("SD").size, 100);
    EXPECT_EQ(plant.stations.at(2).areas.at("?").values.at({0, 0}), "9");
    // Station 1 comes from the section load() adds; the text above has only station 2.
    EXPECT_EQ(plant.tag_station, 1) << "the lowest station answers tags by default";
}

TEST(StationPlant, BuiltInPlantIsTheExampleFile)
{
    Plant file;
    std::string error;
    ASSERT_TRUE(load_plant(EXAMPLE_PLANT, file, error)) << error;
    Plant built_in = default_plant();
    EXPECT_EQ(file.tag_station, built_in.tag_station);
    // Equal counts, with every number of the file found in the built-in plant below, mean that
    // both have the same stations.
    ASSERT_EQ(file.stations.size(), built_in.stations.size());
    for (const auto& [number, station] : file.stations) {
        ASSERT_TRUE(built_in.stations.count(number));
        for (const auto& [prefix, area] : station.areas) {
            // at() throws when the built-in plant lacks the area, which fails the test instead of
            // comparing with an empty one.
            const Area& other = built_in.stations.at(number).areas.at(prefix);
            EXPECT_EQ(area.size, other.size);
            EXPECT_EQ(area.values, other.values);
        }
    }
    ASSERT_EQ(file.tags.size(), built_in.tags.size());
    for (const auto& [number, tag] : file.tags) EXPECT_EQ(tag.values, built_in.tags.at(number).values);
    EXPECT_EQ(file.tag_names, built_in.tag_names);
    // Two stations, the named tag LEVEL and a text item with state texts.
    EXPECT_EQ(built_in.stations.size(), 2u);
    // The lookup gives the tag's number, here 12.
    EXPECT_EQ(built_in.find_tag_name("LEVEL"), 12);
    EXPECT_EQ(built_in.items[built_in.find_item("MODE")].type, ItemType::text);
}

struct BadPlant {
    const char* name;
    const char* text;
    const char* message;  // part of the error
};

void PrintTo(const BadPlant& c, std::ostream* os) { *os << c.name; }


class StationBadPlant : public ::testing::TestWithParam<BadPlant> {};

TEST_P(StationBadPlant, NamesTheProblem)
{
    std::string error = load_error(GetParam().text);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    // rfind with position 0 matches only at the start, so each message must begin with the file's
    // name.
    EXPECT_EQ(error.rfind("test.ini", 0), 0u) << error;
}

// Each text is wrong in one place. Overlap: 1 2 3 from address 0 fills 0 to 2, so LP0002 meets a
// value already set. PastTheLastAddress: the second value from 65535 would need address 65536.
// NotANumber needs no DT entry, because PV is built in, whereas SP in UnknownItem has none.
INSTANTIATE_TEST_SUITE_P(
    Table, StationBadPlant,
    ::testing::Values(
        BadPlant{"NoStation", "[QUANDEL]\nDT1 = SP:N\n", "no [station N] section"},
        BadPlant{"SyntaxError", "[station 1]\nLP0000 = 1\nthis is no key\n", "test.ini:3:"},
        BadPlant{"UnknownPrefix", "[station 1]\nXY0000 = 1\n", "[station 1] XY0000: not an area key"},
        BadPlant{"NoAddress", "[station 1]\nLP = 1\n", "needs an address"},
        BadPlant{"UnknownItem", "[station 1]\nLP0000SP = 1\n", "item 'SP' has no DT entry"},
        BadPlant{"NotANumber", "[station 1]\nLP0000 = 1 two 3\n", "'two' is not a value of item PV"},
        BadPlant{"NotAnInteger", "[QUANDEL]\nDT1 = C:I\n[station 1]\nLP0000C = 1.5\n", "(an integer)"},
        BadPlant{"TwoWordText", "[QUANDEL]\nDT1 = M:S\n[station 1]\nLP0000M = AUTO MAN\n", "mode keyword"},
        BadPlant{"Overlap", "[station 1]\nLP0000 = 1 2 3\nLP0002 = 4\n", "address 2 is also set by"},
        BadPlant{"PastTheLastAddress", "[station 1]\nLP65535 = 1 2\n", "past address 65535"},
        BadPlant{"BadSize", "[station 1]\nLP.size = many\n", "not an area size"},
        BadPlant{"TagItemUnknown", "[station 1]\nLP0000 = 1\n[tag 3]\nOUT = 1\n", "[tag 3] OUT: item has no DT entry"},
        BadPlant{"TagValueBad", "[station 1]\nLP0000 = 1\n[tag 3]\nPV = x\n", "'x' is not a value of item PV"},
        BadPlant{"TagStationMissing", "[simulator]\ntag_station = 4\n[station 1]\nLP0000 = 1\n",
                 "station 4 has no [station N] section"},
        BadPlant{"SimulatorKeyUnknown", "[simulator]\nspeed = 4\n[station 1]\nLP0000 = 1\n", "unknown key"},
        BadPlant{"StationNumberTooLarge", "[station 1]\nLP0000 = 1\n[station 99999]\nLP0000 = 1\n",
                 "test.ini: [station 99999]: '99999' is not a station number (0 to 65535)"},
        BadPlant{"TagNumberNotANumber", "[station 1]\nLP0000 = 1\n[tag x1]\nPV = 1\n",
                 "test.ini: [tag x1]: 'x1' is not a tag number (0 to 65535)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationPlant, UnreadableFileIsNamed)
{
    Plant plant;
    std::string error;
    EXPECT_FALSE(load_plant("/nonexistent/plant.ini", plant, error));
    EXPECT_EQ(error, "cannot open plant file /nonexistent/plant.ini: No such file or directory");
    EXPECT_FALSE(load_plant("/", plant, error));
    // For a directory only the path is asked for, not the reason.
    EXPECT_NE(error.find("plant file /"), std::string::npos) << error;
}

// A device or a FIFO is refused at once: /dev/zero would be read without
// end, a FIFO would wait in its open for a writer.
TEST(StationPlant, OnlyARegularFileOfBoundedSizeIsRead)
{
    zarpelt::TempDir directory;
    const std::string fifo = directory / "fifo.ini";
    const std::string large = directory / "large.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 2 << 20 is 2097152 bytes of filler, twice the limit. The file starts as a valid plant, and
    // the filler line is also too long for the line check, so the expected message shows that the
    // size is checked first. The unnamed stream closes at the end of the statement, so the file is
    // complete before it is loaded.
    std::ofstream(large) << "[station 1]\nLP0000 = 1\n" << std::string(2 << 20, ';');
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "cannot open plant file /dev/zero: not a regular file"},
        {fifo, "cannot open plant file " + fifo + ": not a regular file"},
        {large, "cannot open plant file " + large + ": larger than 1048576 bytes"},
    };
    for (const auto& [path, said] : cases) {
        Plant plant;
        std::string error;
        EXPECT_FALSE(load_plant(path, plant, error));
        EXPECT_EQ(error, said);
    }
}

// inih would cut a long line and read its tail as a line of its own; a NUL
// would end the text.  Either is refused with the line's own number.
TEST(StationPlant, ALineInihCannotReadWholeIsRefusedWithItsNumber)
{
    const std::string station = "[station 1]\nLP0000 = 1\n";
    // The first row shows that a comment is held to the limit too. The last gives its length, 14,
    // since a string built from the literal alone would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {station + "; " + std::string(300, 'c') + "\nLP0001 = 2\n", "test.ini:3: the line is longer than 199 characters"},
        {station + "LP0001 = " + std::string(250, '7') + "\n", "test.ini:3: the line is longer than 199 characters"},
        {station + std::string("LP0001 = 1\0 2\n", 14), "test.ini:3: the line holds a NUL character"},
    };
    for (const auto& [text, said] : cases) EXPECT_EQ(load_error(text), said);
    // Starts with 11 characters and grows by 2, so it meets 199 exactly after 94 rounds.
    std::string longest = "LP0001 = 55";
    while (longest.size() < 199) longest += " 5";
    Plant plant;
    std::string error;
    ASSERT_TRUE(parse_plant(station + longest + "\r\n", "test.ini", plant, error)) << error;
    // The line holds 55 and 94 fives, 95 values from address 1 to 95, hence size 96. A line cut
    // short would give a smaller area.
    EXPECT_EQ(plant.stations[1].areas["LP"].size, 96) << "199 characters and CR LF are read whole";
}

TEST(StationPlant, OtherSectionsAreLeftToTheHost)
{
    Plant plant = load("[MVRegion]\nLogLevel = debug\n[channels]\nCOM1 = x\n");
    // The one station is load()'s own; the foreign sections neither fail the load nor add anything
    // to the stations.
    EXPECT_EQ(plant.stations.size(), 1u);
}

}  // namespace
}  // namespace station
