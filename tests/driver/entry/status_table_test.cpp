// The status table: one row for every driver status, the host status each
// DCB completes with, and the words and qualities the tools take from it;
// the manual's table says the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "entry/status_table.h"

namespace {

// A file that cannot be opened gives an empty string, not an error; for the manual this shows up
// as a row count of 0.
std::string file_text(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The numbers of the DriverStatus enum, as the header lists them.
std::set<int32_t> enum_numbers()
{
    std::string header = file_text(DCB_HEADER);
    size_t from = header.find("enum DriverStatus {");
    // Searched from the enum's start, so the end of an earlier declaration is not taken for its
    // end.
    size_t to = header.find("};", from);
    EXPECT_NE(from, std::string::npos);
    std::string body = header.substr(from, to - from);
    std::set<int32_t> numbers;
    // Finds only enumerators with an explicit decimal value; one that takes its number from its
    // predecessor would be missing from the set.
    std::regex entry(R"(ST_\w+\s*=\s*(\d+))");
    for (std::sregex_iterator m(body.begin(), body.end(), entry), end; m != end; ++m)
        numbers.insert(std::stoi((*m)[1]));
    return numbers;
}

TEST(StatusTable, EveryDriverStatusHasOneRowInNumberOrder)
{
    std::set<int32_t> numbers = enum_numbers();
    // Stops here if the pattern found too little of the header, before the rows are compared with
    // it.
    ASSERT_GT(numbers.size(), 20u);
    std::set<int32_t> rows;
    for (int i = 0; i < STATUS_COUNT; ++i) {
        const StatusRow& row = STATUS_TABLE[i];
        if (i > 0) {
            // Strictly greater, so a repeated number fails too; the set below would swallow the
            // duplicate.
            EXPECT_GT(row.driverStatus, STATUS_TABLE[i - 1].driverStatus);
        }
        // Compares addresses: the lookup must return the table's own row.
        EXPECT_EQ(FindStatus(row.driverStatus), &row);
        rows.insert(row.driverStatus);
    }
    // Equality works both ways: a status without a row fails, and so does a row whose number the
    // enum lacks.
    EXPECT_EQ(rows, numbers);
}

TEST(StatusTable, WordsAreNonEmptyAndDistinct)
{
    std::set<std::string> words;
    for (int i = 0; i < STATUS_COUNT; ++i) {
        std::string w = STATUS_TABLE[i].words;
        EXPECT_FALSE(w.empty()) << STATUS_TABLE[i].driverStatus;
        EXPECT_TRUE(words.insert(w).second) << w;
    }
}

// The host status and quality of each number as the driver and the gateway
// gave them before the table held them.
TEST(StatusTable, HostStatusesAndQualitiesAreTheDriversAndTheGateways)
{
    // Lists only the exceptions. A number not found here is expected to be HOST_FAILED with
    // QUALITY_REFUSED, so a new status with any other pair needs an entry.
    const std::map<int32_t, std::pair<int16_t, StatusQuality>> own = {
        {ST_OK, {HOST_OK, QUALITY_GOOD}},
        {ST_RECV_OVERFLOW, {HOST_FAILED, QUALITY_GARBLED}},
        {ST_NO_RESPONSE, {HOST_FAILED, QUALITY_NO_RESPONSE}},
        {ST_OFFLINE, {HOST_FAILED, QUALITY_OFFLINE}},
        {ST_NO_ON_TEXT, {HOST_CONFIG, QUALITY_REFUSED}},
        {ST_NO_ITEM_NAME, {HOST_CONFIG, QUALITY_REFUSED}},
        {ST_NO_OFF_TEXT, {HOST_CONFIG, QUALITY_REFUSED}},
        {ST_NOT_CONVERTIBLE, {HOST_CONVERT, QUALITY_REFUSED}},
        {ST_GARBLED, {HOST_COMM, QUALITY_GARBLED}},
        {ST_NO_SEQUENCE, {HOST_COMM, QUALITY_GARBLED}},
        {ST_UNKNOWN_SEQUENCE, {HOST_COMM, QUALITY_GARBLED}},
    };
    for (int i = 0; i < STATUS_COUNT; ++i) {
        const StatusRow& row = STATUS_TABLE[i];
        auto found = own.find(row.driverStatus);
        // The int16_t cast gives both branches the same pair type.
        auto want = found == own.end() ? std::make_pair(int16_t(HOST_FAILED), QUALITY_REFUSED) : found->second;
        EXPECT_EQ(row.hostStatus, want.first) << row.driverStatus;
        EXPECT_EQ(HostStatusOf(row.driverStatus), want.first) << row.driverStatus;
        EXPECT_EQ(row.quality, want.second) << row.driverStatus;
    }
    // A port read error code passed through.
    EXPECT_EQ(FindStatus(7), nullptr);
    // A number without a row still needs a host status, negative ones included.
    EXPECT_EQ(HostStatusOf(7), HOST_FAILED);
    EXPECT_EQ(HostStatusOf(-1), HOST_FAILED);
}

// docs/driver.md: "| 21 | 8200 | `no response` | no_response |", one row per
// number.
TEST(StatusTable, TheManualsTableIsTheTable)
{
    // Indexed by the quality's value, so the order must follow the enumerators of StatusQuality.
    const char* quality_names[] = {"good", "no_response", "offline", "garbled", "refused"};
    std::string doc = file_text(DRIVER_MANUAL);
    // The newline is matched in front of a row and not after it, so adjacent rows each find their
    // own. Heading and rule lines drop out because the first two cells must be digits. Any other
    // table in the manual with rows of this shape would be counted as well.
    std::regex line(R"(\n\| (\d+) \| (\d+) \| `([^`\n]+)` \| (\w+) \|)");
    std::map<int32_t, std::tuple<int, std::string, std::string>> rows;
    // The iterator refers to doc, which must stay alive and unchanged during the loop. A number
    // listed twice makes emplace return false.
    for (std::sregex_iterator m(doc.begin(), doc.end(), line), end; m != end; ++m)
        EXPECT_TRUE(rows.emplace(std::stoi((*m)[1]), std::make_tuple(std::stoi((*m)[2]), (*m)[3], (*m)[4])).second)
            << (*m)[1];
    // With the lookups below, equal counts rule out a manual row that the table lacks.
    EXPECT_EQ(rows.size(), static_cast<size_t>(STATUS_COUNT));
    for (int i = 0; i < STATUS_COUNT; ++i) {
        const StatusRow& row = STATUS_TABLE[i];
        auto found = rows.find(row.driverStatus);
        // Must be an ASSERT, as the lines after it dereference found.
        ASSERT_NE(found, rows.end()) << row.driverStatus;
        EXPECT_EQ(std::get<0>(found->second), row.hostStatus) << row.driverStatus;
        EXPECT_EQ(std::get<1>(found->second), row.words) << row.driverStatus;
        EXPECT_EQ(std::get<2>(found->second), quality_names[row.quality]) << row.driverStatus;
    }
}

}  // namespace
