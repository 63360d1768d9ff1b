#include "pieces.h"

#include <algorithm>

namespace zarpelt::cli {

using namespace client;

std::vector<Piece> split_count(const AddressParts& address, int count, int most, bool number_bits,
                               std::string& error)
{
    std::vector<Piece> pieces;
    most = std::max(most, 1);
    if (address.is_tag() || count <= 0) {
        if (count > most && address.is_tag()) {
            error = std::to_string(count) + " elements are more than the " + std::to_string(most) +
                    " that one request for a tag carries, and a tag has no next address";
            return {};
        }
        pieces.push_back({address, count, 0});
        return pieces;
    }
    const bool bits = !address.word_form();
    const int per_word = number_bits ? 32 : 256;
    long position = bits ? address.bit : 0;  // from the start of the address's word
    long word = address.address;
    for (int done = 0; done < count;) {
        Piece p{address, 0, done};
        long at = word + (bits ? position / per_word : position);
        if (at > 65535) {
            error = std::to_string(count) + " elements from '" + std::to_string(address.address) +
                    "' run past area address 65535";
            return {};
        }
        p.address.address = static_cast<uint16_t>(at);
        int take = std::min(count - done, most);
        if (bits) {
            p.address.bit = static_cast<uint8_t>(position % per_word);
            if (number_bits) take = std::min(take, per_word - p.address.bit);
        }
        p.count = take;
        pieces.push_back(p);
        done += take;
        position += take;
    }
    return pieces;
}

size_t element_bytes(ValueType type, int16_t width)
{
    switch (type) {
    case ValueType::integer: return 2;
    case ValueType::long_integer:
    case ValueType::real: return 4;
    case ValueType::text: return static_cast<size_t>(std::max<int>(width / 8, 1));
    default: return 0;  // bits are packed
    }
}

std::vector<uint8_t> piece_data(ValueType type, int16_t width, const std::vector<uint8_t>& whole, const Piece& piece)
{
    if (type != ValueType::bit) {
        const size_t size = element_bytes(type, width);
        const size_t from = std::min(whole.size(), size * piece.first);
        const size_t to = std::min(whole.size(), from + size * piece.count);
        return std::vector<uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(from),
                                    whole.begin() + static_cast<std::ptrdiff_t>(to));
    }
    std::vector<uint8_t> data((piece.count + 7) / 8, 0);
    for (int k = 0; k < piece.count; ++k) {
        const size_t bit = static_cast<size_t>(piece.first + k);
        if (bit / 8 < whole.size() && (whole[bit / 8] >> (bit % 8)) & 1) data[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    return data;
}

void put_piece(ValueType type, int16_t width, std::vector<uint8_t>& whole, const Piece& piece,
               const std::vector<uint8_t>& data)
{
    if (type != ValueType::bit) {
        const size_t size = element_bytes(type, width);
        const size_t from = size * piece.first;
        if (whole.size() < from + size * piece.count) whole.resize(from + size * piece.count, 0);
        std::copy_n(data.begin(), std::min(data.size(), size * piece.count), whole.begin() + static_cast<std::ptrdiff_t>(from));
        return;
    }
    const size_t bits_end = static_cast<size_t>(piece.first + piece.count);
    if (whole.size() < (bits_end + 7) / 8) whole.resize((bits_end + 7) / 8, 0);
    for (int k = 0; k < piece.count; ++k) {
        const size_t bit = static_cast<size_t>(piece.first + k);
        const bool on = static_cast<size_t>(k / 8) < data.size() && (data[k / 8] >> (k % 8)) & 1;
        if (on) whole[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        else whole[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    }
}

}  // namespace zarpelt::cli
