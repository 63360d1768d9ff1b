// Requests and the answers of the example plant (examples/plant.ini, the
// built-in plant): stations 1 and 3, tags 7, 12 (LEVEL) and 20 (TEMP).
#include <gtest/gtest.h>

#include "engine.h"

namespace station {
namespace {

// One request and what must come back. The number after TG or TS is a tag count, while after DG or
// DS it is the station, so "TG 2" is refused with ER COUNT but "DG 2" is an unknown station.
struct Exchange {
    const char* name;
    const char* request;  // without CR LF
    Outcome outcome;
    const char* answer;   // without CR LF; "" for silence
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Exchange. Without it a failing case would be printed as raw bytes.
void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }


class StationRequests : public ::testing::TestWithParam<Exchange> {};

TEST_P(StationRequests, AnswerOfTheExamplePlant)
{
    const Exchange& e = GetParam();
    // A new engine for each row: the writes in the table cannot change what another row reads, and
    // rows may run alone or in any order.
    Engine engine(default_plant());
    Reply reply = engine.handle(e.request);
    EXPECT_EQ(reply.outcome, e.outcome) << reply.reason;
    // CR LF is added only to a real answer. Silence must be an empty text, not a bare line end.
    EXPECT_EQ(reply.text, e.answer[0] ? std::string(e.answer) + "\r\n" : std::string());
}

// Rows side by side mark the limits. Four words from LP0028 at station 3 are answered and five
// refused, so the area ends at LP0031. "#33" from LP0000 runs past that end too, yet the answer is
// ER COUNT: the count is judged before the addresses. A known prefix the station lacks (SD) gets
// ER ADDR, but one outside the table (XX) gets silence. The last lambda turns each name into a
// test name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StationRequests,
    ::testing::Values(
        // Tag reads, by number and by name, of every item type.
        Exchange{"TagByNumber", "G07 TG 1 T00012,PV", Outcome::answered, "A07 TG 1 25.5"},
        Exchange{"TagByName", "G07 TG 1 LEVEL,PV", Outcome::answered, "A07 TG 1 25.5"},
        Exchange{"NamedTagByNumber", "G00 TG 1 T00020,PV", Outcome::answered, "A00 TG 1 -3.25"},
        Exchange{"UnnamedTag", "G99 TG 1 T00007,SP", Outcome::answered, "A99 TG 1 100"},
        Exchange{"IntegerItem", "G01 TG 1 LEVEL,COUNT", Outcome::answered, "A01 TG 1 7"},
        Exchange{"TextItem", "G02 TG 1 LEVEL,MODE", Outcome::answered, "A02 TG 1 AUTO"},
        Exchange{"TextWithModeKeyword", "G03 TG 1 LEVEL,STATE", Outcome::answered, "A03 TG 1 AUTO RUN"},
        Exchange{"NumberNotSetReadsZero", "G04 TG 1 T00007,OUT", Outcome::answered, "A04 TG 1 0"},
        Exchange{"TextNotSetReadsFirstStateText", "G05 TG 1 T00007,STATE", Outcome::answered, "A05 TG 1 MAN"},
        Exchange{"ExtraSpacesAccepted", "G06  TG  1  LEVEL,PV  ", Outcome::answered, "A06 TG 1 25.5"},
        // Device reads.
        Exchange{"WordsFromStation3", "G08 DG 3 #2 LP0020PV", Outcome::answered, "A08 DG 3 #2 150 151"},
        Exchange{"OtherItemOfTheArea", "G09 DG 3 #3 LP0020SP", Outcome::answered, "A09 DG 3 #3 160 161 0"},
        Exchange{"TextsFromTheArea", "G10 DG 1 #4 LP0000MODE", Outcome::answered, "A10 DG 1 #4 MAN AUTO CAS MAN"},
        Exchange{"DigitalInputs", "G11 DG 1 #4 DI0000PV", Outcome::answered, "A11 DG 1 #4 5 0 65535 40"},
        Exchange{"UnsetAddressesInTheSize", "G12 DG 3 #4 LP0028PV", Outcome::answered, "A12 DG 3 #4 0 0 0 0"},
        Exchange{"FiveDigitAddressOfZeros", "G13 DG 1 #1 DO00003PV", Outcome::answered, "A13 DG 1 #1 0"},
        // Writes are acknowledged with station and count.
        Exchange{"TagWrite", "G14 TS 1 T00012,PV 26", Outcome::answered, "A14 TS 1"},
        Exchange{"TagWriteByName", "G15 TS 1 LEVEL,MODE MAN", Outcome::answered, "A15 TS 1"},
        Exchange{"DeviceWrite", "G16 DS 3 2 LP0020PV 150 151", Outcome::answered, "A16 DS 3 2"},
        Exchange{"BitWordWrite", "G17 DS 3 1 DO0001PV 40", Outcome::answered, "A17 DS 3 1"},
        Exchange{"UnitStart", "G18 SP ON ", Outcome::answered, "A18 SP ON"},
        // Understood but not served: "ER" and what is wrong.
        Exchange{"UnknownTagNumber", "G20 TG 1 T00099,PV", Outcome::refused, "A20 ER TAG"},
        Exchange{"UnknownTagName", "G21 TG 1 FLOW,PV", Outcome::refused, "A21 ER TAG"},
        Exchange{"UnknownTagItem", "G22 TG 1 LEVEL,FLOW", Outcome::refused, "A22 ER ITEM"},
        Exchange{"TagCountNotOne", "G23 TG 2 LEVEL,PV", Outcome::refused, "A23 ER COUNT"},
        Exchange{"UnknownDeviceItem", "G24 DG 3 #1 LP0020FLOW", Outcome::refused, "A24 ER ITEM"},
        Exchange{"AreaNotAtStation", "G25 DG 3 #1 SD0000PV", Outcome::refused, "A25 ER ADDR"},
        Exchange{"ReadPastTheArea", "G26 DG 3 #5 LP0028PV", Outcome::refused, "A26 ER ADDR"},
        Exchange{"CountZero", "G27 DG 3 #0 LP0020PV", Outcome::refused, "A27 ER COUNT"},
        Exchange{"CountAboveLimit", "G28 DG 3 #33 LP0000PV", Outcome::refused, "A28 ER COUNT"},
        Exchange{"TagWriteWithoutValue", "G29 TS 1 LEVEL,PV", Outcome::refused, "A29 ER VALUE"},
        Exchange{"TagWriteNotANumber", "G30 TS 1 LEVEL,PV high", Outcome::refused, "A30 ER VALUE"},
        Exchange{"TagWriteTwoWords", "G31 TS 1 LEVEL,MODE AUTO MAN", Outcome::refused, "A31 ER VALUE"},
        Exchange{"IntegerTakesNoReal", "G32 TS 1 LEVEL,COUNT 2.5", Outcome::refused, "A32 ER VALUE"},
        Exchange{"DeviceWriteTooFewValues", "G33 DS 3 2 LP0020PV 150", Outcome::refused, "A33 ER VALUE"},
        Exchange{"DeviceWritePastTheArea", "G34 DS 1 1 DO0016PV 1", Outcome::refused, "A34 ER ADDR"},
        // Silence: not a request, or a station that is not on the line.
        Exchange{"StationNotSimulated", "G40 DG 2 #1 LP0000PV", Outcome::unknown_station, ""},
        Exchange{"WriteToStationNotSimulated", "G41 DS 9 1 LP0000PV 1", Outcome::unknown_station, ""},
        Exchange{"Empty", "", Outcome::not_understood, ""},
        Exchange{"NotG", "A07 TG 1 T00012,PV", Outcome::not_understood, ""},
        Exchange{"OneDigitSequence", "G7 TG 1 T00012,PV", Outcome::not_understood, ""},
        Exchange{"UnknownRequestWord", "G42 XX 1 T00012,PV", Outcome::not_understood, ""},
        Exchange{"TagWithoutComma", "G43 TG 1 T00012PV", Outcome::not_understood, ""},
        Exchange{"DeviceReadWithoutHash", "G44 DG 3 2 LP0020PV", Outcome::not_understood, ""},
        Exchange{"AddressOfThreeDigits", "G45 DG 3 #1 LP020PV", Outcome::not_understood, ""},
        Exchange{"PrefixNotInTheTable", "G46 DG 3 #1 XX0020PV", Outcome::not_understood, ""},
        Exchange{"TagsPrefixIsNoArea", "G47 DG 3 #1 T0020PV", Outcome::not_understood, ""},
        Exchange{"DeviceReferenceWithoutItem", "G48 DG 3 #1 LP0020", Outcome::not_understood, ""},
        Exchange{"StartWithoutOn", "G49 SP OFF", Outcome::not_understood, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix of the unit prefix table, each area holding its own number.
TEST(StationEngine, EveryPrefixNamesItsOwnArea)
{
    const char* prefixes[] = {"LP", "SD", "SU", "DI", "DO", "SW", "TM", "CT", "CO", "CI", "AN", "?"};
    std::string ini = "[station 5]\n";
    // Area n holds n + 1 at address 0, so LP reads 1, SD 2 and "?" 12. A prefix mapped to the
    // wrong area shows up as another area's number. The bound 12 must follow the length of the
    // array.
    for (int n = 0; n < 12; ++n) ini += std::string(prefixes[n]) + "0000 = " + std::to_string(n + 1) + "\n";
    // The highest address, 65535, needs five digits where the others use four.
    ini += "LP65535 = 77\n";
    Plant plant;
    std::string error;
    ASSERT_TRUE(parse_plant(ini, "every.ini", plant, error)) << error;
    Engine engine(std::move(plant));
    for (int n = 0; n < 12; ++n) {
        std::string request = "G01 DG 5 #1 " + std::string(prefixes[n]) + "0000PV";
        EXPECT_EQ(engine.handle(request).text, "A01 DG 5 #1 " + std::to_string(n + 1) + "\r\n") << request;
    }
    EXPECT_EQ(engine.handle("G02 DG 5 #1 LP65535PV").text, "A02 DG 5 #1 77\r\n");
    // Two words from 65535 would need address 65536. The request must be refused rather than wrap
    // round to LP0000, which holds 1.
    EXPECT_EQ(engine.handle("G03 DG 5 #2 LP65535PV").text, "A03 ER ADDR\r\n");
}

// GoogleTest builds a new fixture for each test, so every test starts from the example plant,
// while the writes within one test stay visible to its later requests.
class StationWrites : public ::testing::Test {
protected:
    std::string ask(const std::string& request) { return engine.handle(request).text; }
    Engine engine{default_plant()};
};

TEST_F(StationWrites, TagWriteIsReadBackInItsItemsForm)
{
    // The number is stored as a value, not as the text sent: 25.50 comes back as 25.5, and 1e2
    // below as 100. The write goes by tag number and the read by name, so both must reach the same
    // tag.
    EXPECT_EQ(ask("G01 TS 1 T00012,PV 25.50"), "A01 TS 1\r\n");
    EXPECT_EQ(ask("G02 TG 1 LEVEL,PV"), "A02 TG 1 25.5\r\n");
    EXPECT_EQ(ask("G03 TS 1 LEVEL,SP 1e2"), "A03 TS 1\r\n");
    EXPECT_EQ(ask("G04 TG 1 T00012,SP"), "A04 TG 1 100\r\n");
    EXPECT_EQ(ask("G05 TS 1 LEVEL,COUNT -5"), "A05 TS 1\r\n");
    EXPECT_EQ(ask("G06 TG 1 LEVEL,COUNT"), "A06 TG 1 -5\r\n");
    // STATE takes two words as one text, where MODE refuses them with ER VALUE.
    EXPECT_EQ(ask("G07 TS 1 LEVEL,STATE AUTO STOP"), "A07 TS 1\r\n");
    EXPECT_EQ(ask("G08 TG 1 LEVEL,STATE"), "A08 TG 1 AUTO STOP\r\n");
    // Other tags are untouched.
    EXPECT_EQ(ask("G09 TG 1 TEMP,PV"), "A09 TG 1 -3.25\r\n");
}

TEST_F(StationWrites, DeviceWriteChangesOnlyItsAddresses)
{
    // The write covers LP0021 and LP0022. The read starts one address earlier and ends one later,
    // so 150 and 153 show that both neighbours were kept.
    EXPECT_EQ(ask("G01 DS 3 2 LP0021PV 7 -8.5"), "A01 DS 3 2\r\n");
    EXPECT_EQ(ask("G02 DG 3 #4 LP0020PV"), "A02 DG 3 #4 150 7 -8.5 153\r\n");
    EXPECT_EQ(ask("G03 DG 3 #2 LP0020SP"), "A03 DG 3 #2 160 161\r\n");
    // The count is of addresses, not words: three words fill two addresses because a text may have
    // two words. Reading three addresses then gives four words, the first of them the old MAN of
    // LP0000.
    EXPECT_EQ(ask("G04 DS 1 2 LP0001MODE CAS RUN MAN"), "A04 DS 1 2\r\n");
    EXPECT_EQ(ask("G05 DG 1 #3 LP0000MODE"), "A05 DG 1 #3 MAN CAS RUN MAN\r\n");
    EXPECT_EQ(ask("G06 DG 1 #1 LP0000MODE"), "A06 DG 1 #1 MAN\r\n");
}

TEST_F(StationWrites, RefusedWriteChangesNothing)
{
    // The first value is good and only the second is not. The read of LP0020 below still gives
    // 150, so all values must be checked before any is stored.
    EXPECT_EQ(ask("G01 DS 3 2 LP0020PV 1 x"), "A01 ER VALUE\r\n");
    // LP0030 and LP0031 exist but the third address does not. The two that fit must stay at 0 as
    // well.
    EXPECT_EQ(ask("G02 DS 3 3 LP0030PV 1 2 3"), "A02 ER ADDR\r\n");
    EXPECT_EQ(ask("G03 DG 3 #2 LP0020PV"), "A03 DG 3 #2 150 151\r\n");
    EXPECT_EQ(ask("G04 DG 3 #2 LP0030PV"), "A04 DG 3 #2 0 0\r\n");
    EXPECT_EQ(ask("G05 TS 1 LEVEL,MODE A B"), "A05 ER VALUE\r\n");
    EXPECT_EQ(ask("G06 TG 1 LEVEL,MODE"), "A06 TG 1 AUTO\r\n");
    // A NUL ends the data for the driver's framing: a text never holds one.
    EXPECT_EQ(ask(std::string("G07 TS 1 LEVEL,MODE MA\0N", 24)), "A07 ER VALUE\r\n");
    // The length is given because a std::string built from the bare literal would stop at the
    // first NUL. Here 25 characters take in the 23 before the NUL, the NUL itself and the
    // literal's own terminator.
    EXPECT_EQ(ask(std::string("G08 DS 1 1 LP0001MODE M\0", 25)), "A08 ER VALUE\r\n");
    EXPECT_EQ(ask("G09 TG 1 LEVEL,MODE"), "A09 TG 1 AUTO\r\n");
    // Nor a CR or another control character, which would come back inside
    // a later answer and cut it short.
    EXPECT_EQ(ask("G10 TS 1 LEVEL,MODE A\rB"), "A10 ER VALUE\r\n");
    EXPECT_EQ(ask("G11 TS 1 LEVEL,MODE A\tB"), "A11 ER VALUE\r\n");
    EXPECT_EQ(ask("G12 DS 1 1 LP0001MODE M\x1b"), "A12 ER VALUE\r\n");
    // MODE still reads AUTO, so none of the refused texts was stored in part.
    EXPECT_EQ(ask("G13 TG 1 LEVEL,MODE"), "A13 TG 1 AUTO\r\n");
}

// The default policy answers this same request with "A20 ER TAG". Under the silent policy only the
// text goes away; the outcome still says refused, so a caller can tell it from a request that was
// not understood.
TEST(StationEngine, SilentErrorPolicyAnswersNothing)
{
    Engine engine(default_plant(), ErrorPolicy::silent);
    Reply reply = engine.handle("G20 TG 1 T00099,PV");
    EXPECT_EQ(reply.outcome, Outcome::refused);
    EXPECT_EQ(reply.text, "");
}

// Tag requests and the unit start name no station, yet their replies carry station 1, the tag
// station. Device requests carry the station they name, for reads and writes alike.
TEST(StationEngine, TagStationAnswersTagsAndUnitStart)
{
    Engine engine(default_plant());
    EXPECT_EQ(engine.handle("G01 TG 1 LEVEL,PV").station, 1);
    EXPECT_EQ(engine.handle("G02 SP ON ").station, 1);
    EXPECT_EQ(engine.handle("G03 DG 3 #1 LP0020PV").station, 3);
    EXPECT_EQ(engine.handle("G04 DS 3 1 LP0020PV 1").station, 3);
}

// Names from [QUANDEL] may hold commas and spaces; the station still finds
// the tag, the item and the value.
TEST(StationEngine, NamesWithCommasAndSpaces)
{
    Plant plant;
    std::string error;
    // The names are chosen to collide: SET is the beginning of SET POINT, and TANK,1 holds the
    // comma that also parts a tag from its item.
    ASSERT_TRUE(parse_plant("[QUANDEL]\nDT1 = SET POINT:N\nDT2 = SET:N\nT5 = TANK,1\nT6 = TANK 2\n"
                            "[station 4]\nLP0000SET POINT = 3\n[tag 5]\nPV = 1\n",
                            "names.ini", plant, error))
        << error;
    Engine engine(std::move(plant));
    // Parting at the first comma would look for a tag TANK with an item "1,PV".
    EXPECT_EQ(engine.handle("G01 TG 1 TANK,1,PV").text, "A01 TG 1 1\r\n");
    // The item must be matched as SET POINT with the value 4.5, not as SET with the value "POINT
    // 4.5".
    EXPECT_EQ(engine.handle("G02 TS 1 TANK 2,SET POINT 4.5").text, "A02 TS 1\r\n");
    EXPECT_EQ(engine.handle("G03 TG 1 TANK 2,SET POINT").text, "A03 TG 1 4.5\r\n");
    // SET still reads 0, which proves the 4.5 went to the longer name alone.
    EXPECT_EQ(engine.handle("G04 TG 1 TANK 2,SET").text, "A04 TG 1 0\r\n");
    // In a device reference the item follows the address directly, so its space must not be taken
    // for the start of the values. The read below gives 8 in place of the 3 from the plant text.
    EXPECT_EQ(engine.handle("G05 DS 4 1 LP0000SET POINT 8").text, "A05 DS 4 1\r\n");
    EXPECT_EQ(engine.handle("G06 DG 4 #1 LP0000SET POINT").text, "A06 DG 4 #1 8\r\n");
}

}  // namespace
}  // namespace station
