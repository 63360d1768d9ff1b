// What a command shows: the table lines up, JSON keeps reals as typed.
#include <gtest/gtest.h>

#include "report.h"

namespace zarpelt::cli {
namespace {

using namespace client;

// Builds Row values by hand and compares what table, row_json and csv_lines make of them with
// exact expected text, so no driver or open channel is needed. The row helper gives address and
// typed the same text and leaves round, time, the status numbers and the sent fields alone; a test
// that needs those sets them afterwards.
Row row(const char* address, ValueType type, std::vector<Value> values, bool ok, const char* status)
{
    Row r;
    r.address = address;
    r.typed = address;
    r.type = type;
    r.values = std::move(values);
    r.ok = ok;
    r.status = status;
    return r;
}

Value real(float f)
{
    Value v;
    v.type = ValueType::real;
    v.real = f;
    return v;
}

TEST(Report, TableColumnsLineUp)
{
    Value text;
    text.type = ValueType::text;
    text.text = "AUTO RUN";
    // Each column is as wide as its longest cell plus two spaces: 5:LP0020:1 has 10 characters, so
    // ADDRESS is padded to 12. The quotes around a text count towards its width.
    std::string t = table({row("LEVEL:0", ValueType::real, {real(25.5f)}, true, "ok"),
                           row("5:LP0020:1", ValueType::text, {text}, true, "ok"),
                           row("3:LP0020:0", ValueType::real, {}, false, "no response")});
    EXPECT_EQ(t,
              "ADDRESS     TYPE  VALUE       STATUS\n"
              "LEVEL:0     real  25.5        ok\n"
              "5:LP0020:1  str   \"AUTO RUN\"  ok\n"
              "3:LP0020:0  real  -           no response\n");
}

TEST(Report, JsonRealsByTheirShortestText)
{
    // Comparing the dumped text matters: 25.1f widened to a double would print as 25.100000381 and
    // more digits.
    nlohmann::ordered_json j = row_json(row("LEVEL:0", ValueType::real, {real(25.1f), real(-3.25f)}, true, "ok"));
    EXPECT_EQ(j["values"].dump(), "[25.1,-3.25]");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["type"], "real");
}

TEST(Report, CsvHasOneLinePerValueAndQuotesWhatItMust)
{
    Row good = row("LEVEL:0", ValueType::real, {real(25.5f), real(1.0f)}, true, "ok");
    good.round = 3;
    good.time = "2026-12-24T06:07:00.000Z";
    // The comma and the quotes in this status force the field into quotes, with each inner quote
    // doubled. Having no values, the row still gets one line, its index and value left empty.
    Row failed = row("5:LP0000:0", ValueType::real, {}, false, "no response, station \"5\", late");
    failed.round = 3;
    failed.driver_status = 21;
    failed.host_status = 8200;
    EXPECT_EQ(csv_lines({good, failed}),
              "3,2026-12-24T06:07:00.000Z,LEVEL:0,LEVEL:0,real,0,25.5,1,ok,0,0\n"
              "3,2026-12-24T06:07:00.000Z,LEVEL:0,LEVEL:0,real,1,1,1,ok,0,0\n"
              "3,,5:LP0000:0,5:LP0000:0,real,,,0,\"no response, station \"\"5\"\", late\",21,8200\n");
}

TEST(Report, AWritesValueColumnIsWhatWentOnTheLine)
{
    // values holds 12.7 while sent holds 12.699999, so the search shows which of the two fills the
    // column.
    Row w = row("LEVEL:0", ValueType::real, {real(12.7f)}, true, "ok (sent 12.699999 for 12.7)");
    w.sent = "12.699999";
    w.typed_values = {"12.7"};
    w.differs = true;
    EXPECT_NE(table({w}).find("LEVEL:0  real  12.699999  ok (sent 12.699999 for 12.7)"), std::string::npos)
        << table({w});
    nlohmann::ordered_json j = row_json(w);
    EXPECT_EQ(j["sent"], "12.699999");
    EXPECT_EQ(j["sent_differs"], true);
}

}  // namespace
}  // namespace zarpelt::cli
