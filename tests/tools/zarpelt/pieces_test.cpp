// Counts split into requests: where each piece starts and how many elements
// it takes, and the pieces' data put together again.
#include <gtest/gtest.h>

#include "pieces.h"

namespace zarpelt::cli {
namespace {

using namespace client;

// Checks how split_count cuts a count into pieces, and how piece_data and put_piece carry each
// piece's bytes out of and back into one buffer. A piece has a start address, a count, and first,
// the index of its first element in the whole, which ties the split to the data. A refused split
// is an empty vector with the reason in error.
AddressParts device(int type, uint16_t address, uint8_t bit = 0)
{
    AddressParts a;
    a.type = type;
    a.number = 3;
    a.address = address;
    a.bit = bit;
    return a;
}

TEST(SplitCount, PiecesFollowEachOtherInOrder)
{
    struct Case {
        const char* name;
        AddressParts address;
        int count, most;
        // When true, bits run on in the next number after bit 31: 40 bits from bit 8 of address 2
        // give 32 - 8 = 24 there, then 16 from bit 0 of address 3. When false, the last case runs
        // up to bit 255 before the address moves on.
        bool number_bits;
        // first is the sum of the counts before it: 30 words at 14 a request give 0, 14 and 28.
        std::vector<std::vector<int>> pieces;  // address, bit, count, first
    } cases[] = {
        {"within one request", device(17, 20), 14, 14, false, {{20, 0, 14, 0}}},
        {"15 words", device(17, 20), 15, 14, false, {{20, 0, 14, 0}, {34, 0, 1, 14}}},
        {"30 words", device(17, 0), 30, 14, false, {{0, 0, 14, 0}, {14, 0, 14, 14}, {28, 0, 2, 28}}},
        {"64 bits of a number", device(4, 1), 64, 2048, true, {{1, 0, 32, 0}, {2, 0, 32, 32}}},
        {"40 bits from bit 8", device(4, 2, 8), 40, 2048, true, {{2, 8, 24, 0}, {3, 0, 16, 24}}},
        {"state bits past 255", device(4, 1, 250), 10, 6, false, {{1, 250, 6, 0}, {2, 0, 4, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::vector<Piece> got = split_count(c.address, c.count, c.most, c.number_bits, error);
        // Must stop the test on a mismatch, since the loop below indexes c.pieces by the size of
        // got.
        ASSERT_EQ(got.size(), c.pieces.size()) << error;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].address.address, c.pieces[k][0]) << k;
            EXPECT_EQ(got[k].address.bit, c.pieces[k][1]) << k;
            EXPECT_EQ(got[k].count, c.pieces[k][2]) << k;
            EXPECT_EQ(got[k].first, c.pieces[k][3]) << k;
        }
    }
}

TEST(SplitCount, RefusesWhatNoRequestsCanCarry)
{
    std::string error;
    // The last word would be at 65530 + 14 = 65544, so the whole count is refused rather than cut
    // short.
    EXPECT_TRUE(split_count(device(17, 65530), 15, 14, false, error).empty());
    EXPECT_NE(error.find("past area address 65535"), std::string::npos) << error;
    AddressParts tag;
    tag.type = 16;
    tag.number = 12;
    // With one element per request, the second would need a following address.
    EXPECT_TRUE(split_count(tag, 2, 1, false, error).empty());
    EXPECT_NE(error.find("a tag has no next address"), std::string::npos) << error;
}

TEST(Pieces, DataGoesBackWhereItCameFrom)
{
    // Bits: 40 bits over pieces of 24 and 16.
    std::vector<uint8_t> whole{0xA5, 0x0F, 0xF0, 0x3C, 0x81};
    // Bit pieces are packed: 24 bits fill bytes 0 to 2, so the piece with first 24 starts at byte
    // 3.
    std::vector<Piece> pieces{{device(4, 2, 8), 24, 0}, {device(4, 3), 16, 24}};
    std::vector<uint8_t> again;
    for (const Piece& p : pieces) put_piece(ValueType::bit, 1, again, p, piece_data(ValueType::bit, 1, whole, p));
    EXPECT_EQ(again, whole);
    // Words: 3 elements of 2 bytes in pieces of 2 and 1.
    std::vector<uint8_t> words{1, 0, 2, 0, 3, 0};
    std::vector<Piece> word_pieces{{device(17, 0), 2, 0}, {device(17, 2), 1, 2}};
    // At 16 bits an element takes 2 bytes, so first 2 means byte offset 4.
    EXPECT_EQ(piece_data(ValueType::integer, 16, words, word_pieces[1]), (std::vector<uint8_t>{3, 0}));
    std::vector<uint8_t> joined;
    for (const Piece& p : word_pieces)
        put_piece(ValueType::integer, 16, joined, p, piece_data(ValueType::integer, 16, words, p));
    EXPECT_EQ(joined, words);
}

}  // namespace
}  // namespace zarpelt::cli
