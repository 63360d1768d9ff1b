// The protocol engine: one request line in, the station's answer out.  No
// I/O and no time: the link around it decides when and whether the answer
// goes onto the line.
//
// Requests ("G", two-digit sequence number, body) and what they get:
//   TG 1 TAGREF,ITEM            ->  TG 1 VALUE
//   TS 1 TAGREF,ITEM VALUE      ->  TS 1
//   DG N #COUNT PPAAAAITEM      ->  DG N #COUNT V1 .. VCOUNT
//   DS N COUNT PPAAAAITEM V1..  ->  DS N COUNT
//   SP ON                       ->  SP ON
// each answer being "A", the request's sequence number, a space, the body and
// CR LF.  TAGREF is a tag name from [QUANDEL] or T and five digits; ITEM is
// an item name from [QUANDEL]; PP an area prefix; AAAA four or more digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plant.h"

namespace station {

enum class Outcome {
    answered,         // a regular answer
    refused,          // understood, but the station cannot serve it ("ER ...")
    not_understood,   // not a request: stays silent
    unknown_station,  // a device request for a station that is not simulated
};

// The tag and item a TG or TS names, and what follows the item (a write's value).
struct TagTarget {
    int tag = -1;
    int item = -1;
    std::string_view values;
};

// What a station does with a request it cannot serve.
enum class ErrorPolicy {
    answer,  // "Ann ER WHAT", which the driver rejects as garbled
    silent,  // no answer at all, as for a request it does not understand
};

struct Reply {
    Outcome outcome = Outcome::not_understood;
    std::string text;    // the answer with its CR LF; empty when nothing is sent
    int station = -1;    // the station that answers, -1 when none would
    std::string reason;  // why a request was refused or not understood
};

class Engine {
public:
    explicit Engine(Plant plant, ErrorPolicy errors = ErrorPolicy::answer);

    // Handles one request line without its CR LF.  Writes change the plant.
    Reply handle(std::string_view line);

    const Plant& plant() const { return plant_; }

private:
    std::optional<Reply> tag_request(std::string_view word, std::string_view seq, std::string_view operands,
                                     bool write, TagTarget& target);
    Reply tag_read(std::string_view seq, std::string_view operands);
    Reply tag_write(std::string_view seq, std::string_view operands);
    Reply device_read(std::string_view seq, std::string_view operands);
    Reply device_write(std::string_view seq, std::string_view operands);
    Reply unit_start(std::string_view seq, std::string_view operands);
    Reply refuse(std::string_view seq, int station, std::string_view what, std::string reason);

    Plant plant_;
    ErrorPolicy errors_;
};

}  // namespace station
