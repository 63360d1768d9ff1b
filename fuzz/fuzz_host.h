// The driver linked into a fuzz target on the fake serial library, with a
// host that fires timers only when told, counts every completion and gives
// every read or write a data buffer of exactly its capacity on the heap, so
// that AddressSanitizer reports any byte written past it.  One fresh driver
// state per input: the module is attached, used and detached again.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel_data.h"
#include "entry/dcb.h"
#include "fake/address_words.h"
#include "fake/fake_mvregion.h"

namespace fuzz {

// Bytes a read's data buffer holds: NumElts elements of its raw type.
size_t data_capacity(int8_t raw_type, int16_t count, int16_t width_bits);

class Host {
public:
    // Attaches the module, registers the service routine (command 0) and
    // fetches the information block (command 16); keys are the [QUANDEL]
    // section the fake serial library hands out.
    Host(uint32_t debug_mask, const std::map<std::string, std::string>& keys = {});
    // Stops and closes the channel, releases the serial layer, detaches.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Opens (command 1) and resets (command 2) the one channel; false when
    // the driver refused it.
    bool open(const std::string& port = "COM1", int units = 4);
    ChannelData& data() { return *reinterpret_cast<ChannelData*>(memory_.data()); }
    int16_t channel() const { return index_; }

    DCB* new_dcb(int8_t command);
    // A read (4) or write (5) with a data buffer of exactly its capacity.
    DCB* transfer(int8_t command, int16_t lu, int32_t unit_type, int32_t addr, int16_t count, int8_t raw_type,
                  int16_t width_bits);
    DCB* init_unit(const std::string& address_text);
    int32_t send(DCB* dcb);
    // Command 7 on a DCB the host sent earlier, as a host cancels one.
    void cancel(DCB* dcb);

    bool fire(int16_t timer);
    bool transmit() { return fire(data().txTimer); }
    bool expire(int slot) { return fire(data().slots[slot].respTimer); }
    // Hands bytes to the port and runs the receive routine once.
    void feed(const std::string& bytes);
    // Every slot times out and every queued DCB is sent, until nothing is
    // left; the manual clock (when set) moves on so that kept-out numbers
    // are released.  A transmit run ends at each request that fails to
    // build, so a long queue of them takes as many passes.
    void drain();

    int completions(const DCB* dcb) const;
    const std::deque<DCB>& dcbs() const { return dcbs_; }
    // Aborts with a message when a read or write has not ended exactly once
    // (completed, or withdrawn by a cancel, or handed back by a stop).
    void check_each_ended_once() const;
    // Aborts when requests wait in the queue while a slot is free and the
    // transmit timer is not armed: nothing would move them on.
    void check_queue_moves() const;

private:
    struct Timer {
        int16_t identifier = 0;
        void (*routine)(int16_t) = nullptr;
        bool armed = false;
        bool deleted = false;
        int32_t period = 0;
    };
    static int32_t on_complete(DCB* dcb);
    static int32_t service(int32_t op, ...);
    static Host* current_;

    std::vector<Timer> timers_;
    std::deque<DCB> dcbs_;
    std::deque<std::unique_ptr<uint8_t[]>> buffers_;
    std::deque<std::string> texts_;
    std::map<const DCB*, int> completions_;
    std::map<const DCB*, int32_t> cancels_;  // the cancel's driverStatus
    std::vector<uint8_t> memory_;
    std::vector<UnitEntry> units_;
    std::vector<uint8_t> params_;
    int16_t index_ = -1;
    uint32_t stamp_ = 100;
};

}  // namespace fuzz
