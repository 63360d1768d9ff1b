// A count larger than one request carries, as several requests in order:
// the elements of a word area from its address on, the bits of a bit form
// from its bit on (a number has bits 0..31, a text-valued item's states
// 0..255, so the bits go on in the next word), and their results put
// together again as one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address_text.h"
#include "values.h"

namespace zarpelt::cli {

struct Piece {
    client::AddressParts address;
    int count = 0;       // elements (bits) of this request
    int first = 0;       // the index of its first element in the whole
};

// The pieces of count elements from address on, each at most `most`
// elements (the driver's DataBase answer); number_bits: bits of a
// number-valued item, at most to bit 31 of each word.  None, with a
// message, when the elements would run past address 65535 or a tag would
// need more than one request (a tag is one value).
std::vector<Piece> split_count(const client::AddressParts& address, int count, int most, bool number_bits,
                               std::string& error);

// Bytes of one element in a data buffer (bits are packed).
size_t element_bytes(client::ValueType type, int16_t width);

// The elements of a whole buffer that one piece carries, and a piece's
// elements put into the whole buffer.
std::vector<uint8_t> piece_data(client::ValueType type, int16_t width, const std::vector<uint8_t>& whole, const Piece& piece);
void put_piece(client::ValueType type, int16_t width, std::vector<uint8_t>& whole, const Piece& piece,
               const std::vector<uint8_t>& data);

}  // namespace zarpelt::cli
