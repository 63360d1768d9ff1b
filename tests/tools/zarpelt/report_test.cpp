// What a command shows: the table lines up, JSON keeps reals as typed.
#include <gtest/gtest.h>

#include "report.h"

namespace zarpelt::cli {
namespace {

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
    nlohmann::ordered_json j = row_json(row("LEVEL:0", ValueType::real, {real(25.1f), real(-3.25f)}, true, "ok"));
    EXPECT_EQ(j["values"].dump(), "[25.1,-3.25]");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["type"], "real");
}

}  // namespace
}  // namespace zarpelt::cli
