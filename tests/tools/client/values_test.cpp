// Values from the command line into a DCB's data buffer and back, and the
// type a read takes when none is given.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "values.h"

namespace zarpelt::client {
namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, because a fatal assertion cannot be used in a function that
// returns a value. After a failed encoding the test goes on with whatever data holds. Pass count
// only where the element count matters.
std::vector<uint8_t> encoded(ValueType type, const std::vector<std::string>& texts, int16_t* count = nullptr)
{
    std::vector<uint8_t> data;
    int16_t n = 0;
    std::string error;
    EXPECT_TRUE(encode_values(type, texts, data, n, error)) << error;
    if (count) *count = n;
    return data;
}

TEST(Values, EncodeInTheDriversLayout)
{
    int16_t count = 0;
    // Bits fill each byte from the lowest up: the first and third give 1 + 4 = 0x05, and the ninth
    // starts a second byte as 0x01.
    EXPECT_EQ(encoded(ValueType::bit, {"1", "0", "1", "0", "0", "0", "0", "0", "1"}, &count),
              (std::vector<uint8_t>{0x05, 0x01}));
    EXPECT_EQ(count, 9) << "a bit write counts bits";
    // Two bytes an element, low byte first; 65535 fills both, so the type is unsigned here.
    EXPECT_EQ(encoded(ValueType::integer, {"150", "65535"}), (std::vector<uint8_t>{150, 0, 0xFF, 0xFF}));
    EXPECT_EQ(encoded(ValueType::long_integer, {"-5"}), (std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF}));
    // The bytes are copied into a float because the buffer is only a byte array. 25.5 is exact in
    // binary, so comparing with == is sound.
    std::vector<uint8_t> real = encoded(ValueType::real, {"25.5"});
    float f;
    ASSERT_EQ(real.size(), 4u);
    std::memcpy(&f, real.data(), 4);
    EXPECT_EQ(f, 25.5f);
    // The text counts as one element whatever its length, and its closing NUL is part of the data:
    // 8 characters give 9 bytes.
    EXPECT_EQ(encoded(ValueType::text, {"AUTO RUN"}, &count),
              (std::vector<uint8_t>{'A', 'U', 'T', 'O', ' ', 'R', 'U', 'N', 0}));
    EXPECT_EQ(count, 1);
}

struct BadValue {
    ValueType type;
    std::vector<std::string> texts;
    const char* message;
};

// Reads texts.front(), so each case needs at least one text; the empty value is therefore a list
// holding one empty string.
void PrintTo(const BadValue& b, std::ostream* os) { *os << type_name(b.type) << " " << b.texts.front(); }

class RefusesValue : public testing::TestWithParam<BadValue> {};

TEST_P(RefusesValue, WithAMessage)
{
    std::vector<uint8_t> data;
    int16_t count = 0;
    std::string error;
    EXPECT_FALSE(encode_values(GetParam().type, GetParam().texts, data, count, error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// The limits are tried just outside: 65536 and -1 for a word, 2147483648 for a signed 32-bit
// value. 1e39 exceeds the largest float, about 3.4e38, while 1e-50 lies below the smallest one
// above zero, about 1.4e-45. The text with a NUL inside is built with its length of 4, as it would
// otherwise end after AU.
INSTANTIATE_TEST_SUITE_P(Faults, RefusesValue, testing::Values(
    BadValue{ValueType::bit, {"2"}, "'2' is not a bit"},
    BadValue{ValueType::integer, {"65536"}, "0 to 65535"},
    BadValue{ValueType::integer, {"-1"}, "0 to 65535"},
    BadValue{ValueType::integer, {"12abc"}, "'12abc'"},
    BadValue{ValueType::integer, {" 12"}, "' 12'"},
    BadValue{ValueType::long_integer, {"2147483648"}, "-2147483648 to 2147483647"},
    BadValue{ValueType::real, {"1e39"}, "not a real"},
    BadValue{ValueType::real, {"nan"}, "not a real"},
    BadValue{ValueType::real, {""}, "not a real"},
    BadValue{ValueType::text, {"A", "B"}, "one value, not 2"},
    // What the element cannot hold is refused, never written as something else.
    BadValue{ValueType::real, {"1e-50"}, "too small: it would be written as 0"},
    BadValue{ValueType::real, {"-1e-300"}, "too small"},
    BadValue{ValueType::real, {"inf"}, "not a real"},
    BadValue{ValueType::text, {""}, "an empty text cannot be written"},
    BadValue{ValueType::text, {std::string("AU\0X", 4)}, "'AU<00>X' holds a control character"},
    // A refused value is echoed with its control characters shown, never raw.
    BadValue{ValueType::text, {"A\rB"}, "'A<CR>B' holds a control character (<CR>)"},
    BadValue{ValueType::integer, {"1\r2"}, "value '1<CR>2' is not"}));

TEST(Values, DecodeWhatTheDriverStored)
{
    // The last two arguments are the number of elements and the bits each one takes. 0x05 is 0101
    // in binary, so elements 0 and 2 are set.
    std::vector<uint8_t> bits{0x05};
    std::vector<Value> v = decode_values(ValueType::bit, bits, 4, 1);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].integer, 1);
    EXPECT_EQ(v[1].integer, 0);
    EXPECT_EQ(v[2].integer, 1);

    std::vector<uint8_t> words{0xFF, 0xFF, 7, 0};
    // The same all-ones pattern means different things by type: a word is unsigned and reads
    // 65535, a long integer is signed, so FB FF FF FF reads -5.
    EXPECT_EQ(decode_values(ValueType::integer, words, 2, 16)[0].integer, 65535);
    EXPECT_EQ(decode_values(ValueType::long_integer, {0xFB, 0xFF, 0xFF, 0xFF}, 1, 32)[0].integer, -5);

    // Texts of 4 characters each; one fills its element without a NUL.
    std::vector<uint8_t> texts{'M', 'A', 'N', 0, 'A', 'U', 'T', 'O'};
    // 32 bits make 4 bytes a text. MAN stops at its NUL, while AUTO must stop at the element's
    // end.
    std::vector<Value> t = decode_values(ValueType::text, texts, 2, 32);
    EXPECT_EQ(t[0].text, "MAN");
    EXPECT_EQ(t[1].text, "AUTO");
    EXPECT_EQ(t[1].shown(), "\"AUTO\"");

    // Elements beyond the buffer read as zero rather than past its end.
    EXPECT_EQ(decode_values(ValueType::long_integer, {1, 0}, 1, 32)[0].integer, 0);
}

TEST(Values, RealsShowTheirShortestText)
{
    // 25.1f is really about 25.1000004; the text is the shortest that still names the same float,
    // not the digits of its exact value.
    EXPECT_EQ(real_text(25.1f), "25.1");
    EXPECT_EQ(real_text(-3.25f), "-3.25");
    EXPECT_EQ(real_text(100.0f), "100");
    EXPECT_EQ(real_text(1e20f), "1e+20");
}

TEST(Values, DefaultTypeFollowsFormAndItemType)
{
    std::map<std::string, std::string> keys = {{"DT1", "SP:N"}, {"DT3", "MODE:S"}, {"DT4", "COUNT:I"}};
    Names names;
    // The count check comes first so that looking up an absent key does not insert it into the
    // map.
    names.load([&](const std::string& k) { return keys.count(k) ? keys[k] : std::string(); });
    auto type_of = [&](int t, int item) {
        AddressParts p;
        p.type = t;
        p.item = item;
        return default_type(p, names);
    };
    // Types below 16 address a single bit, so the item's own type does not matter: item 3 is a
    // text by DT3, yet type 0 reads it as a bit.
    EXPECT_EQ(type_of(0, 3), ValueType::bit);
    EXPECT_EQ(type_of(5, 0), ValueType::bit);
    // From 16 up the item decides: item 0 has no key here and reads as a real, 3 (S) as text, 4
    // (I) as a long integer, and 9, which has no name, as an integer.
    EXPECT_EQ(type_of(16, 0), ValueType::real);
    EXPECT_EQ(type_of(17, 3), ValueType::text);
    EXPECT_EQ(type_of(17, 4), ValueType::long_integer);
    EXPECT_EQ(type_of(17, 9), ValueType::integer);
}

// A write's value texts come from the request the driver built, after its
// operands; whether they stand for the values typed is judged as the type.
TEST(Values, WhatAWriteSentIsReadFromItsRequest)
{
    // No value means that the request carries no written values to compare, which is not the same
    // as an empty text.
    struct Case {
        const char* request;
        std::optional<std::string> values;
    } cases[] = {
        {"G04 TS 1 LEVEL,PV 12.699999\r\n", "12.699999"},
        {"G05 DS 3 2 LP0020PV 150 151\r\n", "150 151"},
        {"G06 TS 1 T00012,STATE AUTO STOP\r\n", "AUTO STOP"},
        {"G07 TG 1 LEVEL,PV\r\n", std::nullopt},
        {"G08 SP ON \r\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(written_values(c.request), c.values) << c.request;

    // Numbers are compared by value, so 25.50 equals 25.5 and 007 equals 7. A small number sent as
    // 0, a missing second value and a text cut short all count as different.
    EXPECT_TRUE(values_differ(ValueType::real, {"12.7"}, "12.699999"));
    EXPECT_TRUE(values_differ(ValueType::real, {"0.0000000001"}, "0"));
    EXPECT_FALSE(values_differ(ValueType::real, {"25.50"}, "25.5"));
    EXPECT_FALSE(values_differ(ValueType::integer, {"007", "8"}, "7 8"));
    EXPECT_TRUE(values_differ(ValueType::long_integer, {"1", "2"}, "1"));
    EXPECT_TRUE(values_differ(ValueType::text, {"MANUAL_OVERRIDE"}, "MANUAL_OV"));
    EXPECT_FALSE(values_differ(ValueType::text, {"AUTO STOP"}, "AUTO STOP"));
}

TEST(Values, IntegersInEveryFormat)
{
    Value word;
    word.type = ValueType::integer;
    word.integer = 65535;
    Value longer;
    longer.type = ValueType::long_integer;
    longer.integer = -2;
    EXPECT_EQ(word.plain(IntFormat::decimal), "65535");
    // The signed format reads a word in 16 bits, 65535 - 65536 = -1, and hex shows the width of
    // the type: 4 digits for a word, 8 for a long integer.
    EXPECT_EQ(word.plain(IntFormat::signed_value), "-1");
    EXPECT_EQ(word.plain(IntFormat::hex), "0xFFFF");
    EXPECT_EQ(longer.plain(IntFormat::hex), "0xFFFFFFFE");
    EXPECT_EQ(longer.plain(IntFormat::signed_value), "-2");
    EXPECT_EQ(parse_int_format("HEX"), IntFormat::hex);
    EXPECT_FALSE(parse_int_format("octal"));
    EXPECT_EQ(parse_value_type("Real"), ValueType::real);
}

}  // namespace
}  // namespace zarpelt::client
