/*
 * Runs the driver in-process against a simulated host, port and clock, so that a test decides when
 * bytes arrive and when timers expire. The constructor attaches and initialises the driver, open
 * gives it a channel, and requests built here go in through send. The driver calls back through
 * service and on_complete, which find the running instance in current_, so one Host may exist at a
 * time. Timers are records that wait for fire, feed hands over input, and the check functions
 * abort when a request's ending or the queue's progress breaks the rules.
 */
#include "fuzz_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/share.h"
#include "entry/driver_info.h"
#include "entry/entry.h"
#include "entry/params.h"
#include "host/host_callback.h"
#include "request/address.h"
#include "response/adaptive.h"
#include "trace/trace.h"

extern "C" int DllMain(void* instance, uint32_t reason, void* reserved);

namespace fuzz {

Host* Host::current_ = nullptr;

// Bytes a transfer buffer needs; a count of zero or less, or a type not listed, gives 0. Type 0
// packs eight elements to a byte and rounds up, so 9 elements take (9 + 7) / 8 = 2 bytes. Type 7
// drops the odd bits of the width: 3 elements of 16 bits take 6 bytes, while a width below 8 gives
// 0.
size_t data_capacity(int8_t raw_type, int16_t count, int16_t width_bits)
{
    if (count <= 0) return 0;
    switch (raw_type) {
    case 0: return (static_cast<size_t>(count) + 7) / 8;
    case 1: return 2u * count;
    case 2: case 4: return 4u * count;
    case 7: return width_bits > 0 ? static_cast<size_t>(width_bits / 8) * count : 0;
    default: return 0;
    }
}

Host::Host(uint32_t debug_mask, const std::map<std::string, std::string>& keys)
{
    // Set before the driver is entered, because its callbacks carry no pointer to the instance.
    current_ = this;
    FakeMvReset();
    for (const auto& [key, value] : keys) FakeMv()->config[key] = value;
    DebugMask = debug_mask;
    // Reason 1 is the process attach that the loader would normally deliver; a zero return means
    // the driver refused to start.
    if (DllMain(nullptr, 1, nullptr) == 0) std::abort();
    InitParams params{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&service)), 0};
    DCB* init = new_dcb(CMD_INITIALISE);
    init->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&params));
    send(init);
    uint32_t address = 0;
    DCB* info = new_dcb(CMD_DRIVER_INFO);
    info->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&address));
    send(info);
    if (address == 0) std::abort();
    // Forgets the two setup requests, so later counts and checks concern just the requests of the
    // run.
    dcbs_.clear();
    completions_.clear();
}

Host::~Host()
{
    if (index_ >= 0) {
        send(new_dcb(CMD_STOP_CHANNEL));
        send(new_dcb(CMD_CLOSE_CHANNEL));
    }
    send(new_dcb(CMD_RELEASE_SERIAL));
    DllMain(nullptr, 0, nullptr);
    DebugMask = 0;
    // Cleared last: the requests above can still call back into this instance.
    current_ = nullptr;
}

bool Host::open(const std::string& port, int units)
{
    // A non-zero fill, so that a field read before the driver sets it does not pass for a cleared
    // one.
    memory_.assign(sizeof(ChannelData), 0xA5);
    units_.assign(static_cast<size_t>(units), UnitEntry{});
    // The port name follows 12 bytes of fixed fields and needs its NUL: "COM1" makes 12 + 4 + 1 =
    // 17 bytes.
    params_.assign(12 + port.size() + 1, 0);
    OpenParams* params = reinterpret_cast<OpenParams*>(params_.data());
    params->unitCount = static_cast<int16_t>(units);
    params->channelData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory_.data()));
    params->unitTable = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(units_.data()));
    std::memcpy(params->portName, port.c_str(), port.size() + 1);
    DCB* open = new_dcb(CMD_OPEN_CHANNEL);
    open->channel = -1;
    open->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(params));
    send(open);
    if (open->driverStatus != 0) return false;
    // The driver replaces the -1 with the channel's index. It must be stored before the reset is
    // built, since new_dcb stamps index_ into the request.
    index_ = open->channel;
    send(new_dcb(CMD_RESET_CHANNEL));
    return true;
}

DCB* Host::new_dcb(int8_t command)
{
    dcbs_.emplace_back();
    DCB* dcb = &dcbs_.back();
    std::memset(dcb, 0, sizeof *dcb);
    dcb->command = command;
    dcb->channel = index_;
    dcb->completion = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&on_complete));
    return dcb;
}

DCB* Host::transfer(int8_t command, int16_t lu, int32_t unit_type, int32_t addr, int16_t count, int8_t raw_type,
                    int16_t width_bits)
{
    DCB* dcb = new_dcb(command);
    dcb->LU = lu;
    dcb->UnitType = unit_type;
    dcb->Addr = addr;
    dcb->NumElts = count;
    dcb->RawType = raw_type;
    dcb->BW = width_bits;
    size_t bytes = data_capacity(raw_type, count, width_bits);
    buffers_.emplace_back(new uint8_t[bytes ? bytes : 1]);
    // A write sends what the buffer holds: give it something to format.
    for (size_t i = 0; i < bytes; ++i) buffers_.back()[i] = static_cast<uint8_t>('0' + i % 10);
    // A transfer without bytes carries a null address, although one byte was allocated for it.
    dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes ? buffers_.back().get() : nullptr));
    return dcb;
}

DCB* Host::init_unit(const std::string& address_text)
{
    // The parameter block holds just the address of the text, so both are kept in the Host beyond
    // this call.
    texts_.push_back(address_text);
    buffers_.emplace_back(new uint8_t[sizeof(UnitParams)]());
    UnitParams* params = reinterpret_cast<UnitParams*>(buffers_.back().get());
    params->addressText = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(texts_.back().c_str()));
    DCB* dcb = new_dcb(CMD_INIT_UNIT);
    dcb->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(params));
    return dcb;
}

int32_t Host::send(DCB* dcb)
{
    if (std::getenv("ZP_FUZZ_VERBOSE"))
        std::fprintf(stderr, "send %p: command %d, LU %d, RawType %d, BW %d, UnitType 0x%X, Addr 0x%X, NumElts %d\n",
                     static_cast<void*>(dcb), dcb->command, dcb->LU, dcb->RawType, dcb->BW,
                     static_cast<unsigned>(dcb->UnitType), static_cast<unsigned>(dcb->Addr), dcb->NumElts);
    return Driver(dcb);
}

// Turns the request's own DCB into the cancel, overwriting its command. The first status is kept
// unless a later cancel succeeds: 5 then 0 records 0, and 0 then 5 stays 0.
void Host::cancel(DCB* dcb)
{
    dcb->command = CMD_CANCEL;
    send(dcb);
    if (!cancels_.count(dcb) || dcb->driverStatus == 0) cancels_[dcb] = dcb->driverStatus;
}

bool Host::fire(int16_t timer)
{
    if (timer < 0 || timer >= static_cast<int16_t>(timers_.size())) return false;
    Timer& t = timers_[static_cast<size_t>(timer)];
    if (!t.armed || t.deleted) return false;
    // Disarmed before the routine runs, so that a restart made inside it, as a retry does, is not
    // wiped out.
    t.armed = false;
    // The driver's manual clock, when running, waits as the timer did.
    if (ManualClockMicros >= 0) ManualClockMicros += static_cast<int64_t>(t.period) * 1000;
    t.routine(t.identifier);
    return true;
}

// Appends to whatever input is still unread and runs the receive routine before returning. A
// message may be split over several calls; framing waits for the rest.
void Host::feed(const std::string& bytes)
{
    FakePort& port = FakeMv()->Port(data().portHandle);
    port.input += bytes;
    if (port.routine) port.routine(port.channel);
}

// Expires the transmit and slot timers until a whole pass fires none. The pass limit ends the loop
// even if timers keep being rearmed.
void Host::drain()
{
    for (int pass = 0; pass < 20000; ++pass) {
        if (ManualClockMicros >= 0) ManualClockMicros += 40000000;
        bool fired = transmit();
        // expire stands first so that it runs for every slot, even after another timer has fired.
        for (int k = 0; k < 16; ++k) fired = expire(k) || fired;
        if (!fired) return;
    }
}

int Host::completions(const DCB* dcb) const
{
    auto found = completions_.find(dcb);
    return found == completions_.end() ? 0 : found->second;
}

// A request withdrawn by a successful cancel must have no completion; others need exactly one, or
// none if handed back as stopped. A request still in progress counts as ended 0 times, so run this
// once all work has finished.
void Host::check_each_ended_once() const
{
    for (const DCB& dcb : dcbs_) {
        auto cancelled = cancels_.find(&dcb);
        const bool withdrawn = cancelled != cancels_.end() && cancelled->second == 0;
        // A cancelled request no longer shows its original command, so its entry in cancels_ keeps
        // it in the check.
        if (!withdrawn && cancelled == cancels_.end() && dcb.command != CMD_READ && dcb.command != CMD_WRITE &&
            dcb.command != CMD_INIT_UNIT)
            continue;
        int ended = completions(&dcb);
        const bool handedBack = dcb.busy == 0 && dcb.hostStatus == HOST_STOPPED;
        if (withdrawn ? ended != 0 : ended != 1 && !(ended == 0 && handedBack)) {
            std::fprintf(stderr, "DCB (command %d, RawType %d, UnitType 0x%X, NumElts %d) ended %d times\n",
                         dcb.command, dcb.RawType, static_cast<unsigned>(dcb.UnitType), dcb.NumElts, ended);
            std::abort();
        }
    }
}

// With requests queued, a slot free and room in the hold, the transmit timer must be armed, or
// nothing would move the queue on. With all slots busy the queue may rest, because completing a
// slot restarts transmission.
void Host::check_queue_moves() const
{
    if (index_ < 0) return;
    ChannelData& channel = *reinterpret_cast<ChannelData*>(const_cast<uint8_t*>(memory_.data()));
    auto queue = FakeMv()->queues.find(channel.requestQueue);
    if (queue == FakeMv()->queues.end() || queue->second.empty()) return;
    // While the driver's hold is full the queue waits on purpose: a held
    // request goes when its unit's request on the line ends, which runs the
    // transmit routine again.
    if (HeldCount(index_) >= HOLD_CAPACITY) return;
    bool free = false;
    for (const MessageSlot& slot : channel.slots) free = free || slot.msgStatus == IDLE;
    const Timer& tx = timers_.at(static_cast<size_t>(channel.txTimer));
    if (free && !tx.armed) {
        std::fprintf(stderr, "%zu requests wait with a slot free and the transmit timer not armed\n",
                     queue->second.size());
        std::abort();
    }
}

int32_t Host::on_complete(DCB* dcb)
{
    if (std::getenv("ZP_FUZZ_VERBOSE"))
        std::fprintf(stderr, "completed %p: driver status %d, host status %d\n", static_cast<void*>(dcb),
                     dcb->driverStatus, dcb->hostStatus);
    // Counted rather than flagged, so that a second completion of the same request shows.
    ++current_->completions_[dcb];
    return 0;
}

int32_t Host::service(int32_t op, ...)
{
    Host* host = current_;
    va_list args;
    va_start(args, op);
    int32_t result = 0;
    switch (op) {
    case HOST_TIMER_CREATE: {
        Timer timer;
        timer.identifier = static_cast<int16_t>(va_arg(args, int32_t));
        timer.routine = reinterpret_cast<void (*)(int16_t)>(static_cast<uintptr_t>(va_arg(args, uint32_t)));
        host->timers_.push_back(timer);
        // The handle is the position in timers_. Deleting only marks the entry, which keeps the
        // other handles valid.
        result = static_cast<int32_t>(host->timers_.size() - 1);
        break;
    }
    case HOST_TIMER_START: {
        Timer& timer = host->timers_.at(static_cast<size_t>(va_arg(args, int32_t)));
        timer.armed = true;
        timer.period = va_arg(args, int32_t);
        break;
    }
    case HOST_TIMER_STOP: host->timers_.at(static_cast<size_t>(va_arg(args, int32_t))).armed = false; break;
    case HOST_TIMER_DELETE: host->timers_.at(static_cast<size_t>(va_arg(args, int32_t))).deleted = true; break;
    case HOST_BEGIN: result = static_cast<int32_t>(host->stamp_++); break;
    case HOST_END: {
        // Skips the first argument to reach the second; a second argument of 7 returns 1007.
        va_arg(args, int32_t);
        result = static_cast<int32_t>(va_arg(args, uint32_t) + 1000);
        break;
    }
    default:
        std::fprintf(stderr, "unexpected host operation %d\n", op);
        std::abort();
    }
    va_end(args);
    return result;
}

}  // namespace fuzz
