/*
 * Drives a loaded driver library through DCBs: each Request owns one DCB with its buffer, and the
 * driver reports back through the static on_complete, which finds the Request again from the DCB.
 * DriverHost starts the driver and sends requests; Channel builds requests for one opened port and
 * offers them prepared, submitted, or submitted and waited for. A driver must be loaded and
 * started before a channel is opened, and a Request has to stay in place until its completion has
 * come.
 */
#include "zarpelt_host/driver_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "entry/params.h"
#include "mvregion/mvregion_runtime.h"
#include "request/address.h"
#include "zarpelt_host/host_callback.h"

namespace zarpelt {
namespace {

constexpr size_t back_reference = 4;  // DCB host bytes 4..7

// Widths are in bits; the text default is 20 characters, 160 bits. The return after the switch
// covers a value outside the enumerators.
int16_t default_width(Raw raw)
{
    switch (raw) {
    case Raw::bits: return 1;
    case Raw::integer: return 16;
    case Raw::real:
    case Raw::long_integer: return 32;
    case Raw::text: return 8 * 20;
    }
    return 16;
}

void give_up(std::unique_ptr<Request> request, const char* what)
{
    // The driver still holds the DCB and may complete it later: its memory
    // must stay, so the request is left behind on purpose.
    std::string line = std::string(what) + ": no completion within the wait; the DCB is left to the driver";
    MVRegionLog(MVREGION_LOG_WARNING, line.c_str());
    (void)request.release();
}

}  // namespace

// Zero stands for bits and text, whose size depends on the count or the width; prepare_read works
// those out itself.
int raw_element_bytes(Raw raw)
{
    switch (raw) {
    case Raw::integer: return 2;
    case Raw::real:
    case Raw::long_integer: return 4;
    default: return 0;
    }
}

Address Address::tag(uint16_t tag, int item, bool words, uint8_t bit)
{
    Address a;
    a.type = words ? 16 : 0;
    a.number = tag;
    a.item = item;
    a.bit = bit;
    return a;
}

Address Address::device(int type, uint16_t station, uint16_t address, int item, uint8_t bit)
{
    Address a;
    a.type = type;
    a.number = station;
    a.address = address;
    a.item = item;
    a.bit = bit;
    return a;
}

// The driver's own packing (request/address.cpp).
static AddressWords WordsOf(const Address& a)
{
    ::Address parts;
    parts.T = a.type;
    parts.N = a.number;
    parts.X = a.item;
    parts.A = a.address;
    parts.B = a.bit;
    return EncodeAddress(parts);
}

// Each call packs the whole address and takes one of the two words; the DCB needs both, taken from
// the same Address.
int32_t Address::unit_type() const { return WordsOf(*this).unitType; }

int32_t Address::addr() const { return WordsOf(*this).addr; }

Request::Request()
{
    std::memset(&dcb_, 0, sizeof dcb_);
    uint32_t self = PtrToAddr(this);
    // The DCB carries the object's address as a 32-bit number, so a Request must not be moved or
    // copied to another place once the driver has its DCB.
    std::memcpy(dcb_.hostArea0 + back_reference, &self, sizeof self);
    dcb_.completion = PtrToAddr(reinterpret_cast<void*>(&Request::on_complete));
}

// Takes the buffer's address as it is now, so it must be called after the last resize; a later
// growth could move the bytes and leave the DCB pointing at the old ones.
void Request::attach_buffer() { dcb_.data = buffer_.empty() ? 0 : PtrToAddr(buffer_.data()); }

int32_t Request::on_complete(DCB* dcb)
{
    uint32_t self;
    std::memcpy(&self, dcb->hostArea0 + back_reference, sizeof self);
    Request* request = AddrToPtr<Request>(self);
    // Notified under the lock: a waiter may free the request as soon as it
    // has the lock again, and nothing here touches it after the unlock.
    std::function<void()> notify;
    const std::function<void()>* listener;
    {
        std::lock_guard<std::mutex> lock(request->mutex_);
        // The outcome is filled in and counted under one lock, so whoever sees the count above
        // zero also finds the matching statuses.
        request->last_.completed = true;
        request->last_.host_status = dcb->hostStatus;
        request->last_.driver_status = dcb->driverStatus;
        request->completions_.fetch_add(1);
        notify = request->notify_;  // a copy: the request may be gone after the unlock
        listener = request->listener_;  // the channel's, which outlives its requests
        request->done_.notify_all();
    }
    // Both callbacks run without the lock, because they may call outcome() or held(), which take
    // the same mutex and would deadlock.
    if (notify) notify();
    if (listener && *listener) (*listener)();
    return 0;
}

// Storing notify and looking at the count under one lock means a completion is not missed: if it
// came first, notify is called here on the caller's thread; if it comes later, on_complete finds
// notify_ set.
void Request::on_completion(std::function<void()> notify)
{
    bool done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notify_ = notify;
        done = completions_.load() > 0;
    }
    if (done && notify) notify();
}

bool Request::wait(Millis timeout) const
{
    // On the system clock, in short steps (see TimerService::thread_loop).
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    // Completion is looked at before the time, so a request already done returns true even with a
    // zero timeout. A wait of 250 ms sleeps at most about 100, 100 and 50 ms, working out the rest
    // anew each time.
    while (completions_.load() == 0) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        auto step = std::min<std::chrono::steady_clock::duration>(left, Millis(100));
        done_.wait_until(lock, std::chrono::system_clock::now() + step);
    }
    return true;
}

Outcome Request::outcome() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

bool Request::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dcb_.busy != 0;
}

// Throws when the driver hands over no info block. Initialisation goes first, since it gives the
// driver the host's callback address.
DriverHost::DriverHost(DriverLibrary& driver) : driver_(driver)
{
    Request init;
    init.dcb().command = CMD_INITIALISE;
    InitParams params{host_callback_address(), 0};
    init.buffer().resize(sizeof params);
    std::memcpy(init.buffer().data(), &params, sizeof params);
    init.attach_buffer();
    send(init);

    Request fetch;
    fetch.dcb().command = CMD_DRIVER_INFO;
    // The four zero bytes receive a 32-bit address; if the driver writes nothing they stay 0,
    // which the check below turns into an exception. There is no wait, so the answer must be there
    // when send returns.
    fetch.buffer().assign(4, 0);
    fetch.attach_buffer();
    send(fetch);
    uint32_t address;
    std::memcpy(&address, fetch.buffer().data(), sizeof address);
    if (address == 0) throw std::runtime_error("the driver handed over no DriverInfo (command 16)");
    info_ = AddrToPtr<DriverInfoBlock>(address);
}

// Builds a request outside any Channel, so no channel listener is attached, and does not send it.
std::unique_ptr<Request> address_request(int8_t command, int16_t channel, const Address& address, size_t bytes)
{
    auto request = std::make_unique<Request>();
    request->dcb().command = command;
    request->dcb().channel = channel;
    request->dcb().UnitType = address.unit_type();
    request->dcb().Addr = address.addr();
    request->buffer().assign(bytes, 0);
    request->attach_buffer();
    return request;
}

bool load_driver(const std::string& path, uint32_t debug_mask, int16_t response_timeout, int retries,
                 LoadedDriver& driver, std::string& error)
{
    std::string why;
    driver.library = DriverLibrary::load(path, why);
    if (!driver.library) {
        // The loader's reason may already name the library.
        const std::string head = "cannot load the driver '" + path + "'";
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // avoids repeating the head.
        error = why.rfind(head, 0) == 0 ? why : head + ": " + why;
        return false;
    }
    // Set before DriverHost is built, so that the mask already applies to the start-up commands
    // its constructor sends.
    driver.library->set_debug_mask(debug_mask);
    try {
        driver.host = std::make_unique<DriverHost>(*driver.library);
    } catch (const std::exception& e) {
        error = std::string("the driver did not start: ") + e.what();
        return false;
    }
    driver.host->info().responseTimeout = response_timeout;
    // The cast keeps the low eight bits, so retries must be 0 to 255: 256 would become 0.
    driver.host->info().retryLimit = static_cast<uint8_t>(retries);
    return true;
}

namespace {

// A path may fill PATH_MAX, and a reason holds it with some words.
constexpr int32_t reason_room = 8192;

}  // namespace

std::string config_failure()
{
    std::vector<char> reason(reason_room);
    // The buffer starts zeroed and the string is taken up to its first NUL; a zero result gives an
    // empty string.
    return MVRegionConfigFailure(reason.data(), reason_room) != 0 ? reason.data() : "";
}

std::string port_failure(const std::string& port)
{
    std::vector<char> reason(reason_room);
    return MVRegionPortFailure(port.c_str(), reason.data(), reason_room) != 0 ? reason.data() : "";
}

// Does not wait: the outcome is taken as soon as send returns, so this suits commands that the
// driver completes within the call. For others use wait() first.
Outcome DriverHost::run(Request& request)
{
    send(request);
    return request.outcome();
}

std::unique_ptr<Channel> DriverHost::open(const std::string& port, int16_t units, Outcome* outcome)
{
    // Built before the command is sent, because the driver is given the addresses of its memory_
    // and units_. If opening fails, the channel is destroyed with open_ still false, so its
    // close() sends nothing.
    std::unique_ptr<Channel> channel(new Channel(*this, units));
    Request open;
    open.dcb().command = CMD_OPEN_CHANNEL;
    auto& block = open.buffer();
    // The name is a variable tail: for a four-character port the block is the offset of portName
    // plus 5 bytes, NUL included. Hence only the part of params before portName is copied.
    block.assign(offsetof(OpenParams, portName) + port.size() + 1, 0);
    OpenParams params{};
    params.unitCount = units;
    params.channelData = PtrToAddr(channel->memory_.data());
    params.unitTable = PtrToAddr(channel->units_.data());
    std::memcpy(block.data(), &params, offsetof(OpenParams, portName));
    std::memcpy(block.data() + offsetof(OpenParams, portName), port.c_str(), port.size() + 1);
    open.attach_buffer();
    Outcome opened = run(open);
    if (outcome) *outcome = opened;
    if (!opened.ok()) return nullptr;
    // The driver returns the channel number in the DCB; it must be stored before the reset, as
    // prepare() puts it into every later request.
    channel->index_ = open.dcb().channel;
    // Set before the reset, so that a failed reset still stops and closes the channel through the
    // destructor.
    channel->open_ = true;
    Outcome reset = channel->command(CMD_RESET_CHANNEL);
    if (outcome) *outcome = reset;
    if (!reset.ok()) return nullptr;
    return channel;
}

Channel::Channel(DriverHost& host, int16_t units)
    : host_(host),
      memory_(std::max<size_t>(host.info().channelDataSize, sizeof(ChannelData)), 0),
      units_(static_cast<size_t>(std::max<int16_t>(units, 1)))
{
    std::memset(units_.data(), 0, units_.size() * sizeof(UnitEntry));
}

Channel::~Channel() { close(); }

std::unique_ptr<Request> Channel::prepare(int8_t code, int16_t lu)
{
    auto request = std::make_unique<Request>();
    request->dcb().command = code;
    request->dcb().channel = index_;
    request->dcb().LU = lu;
    request->listener_ = &listener_;
    return request;
}

// data goes to the driver as a bare address, not a copy, so it has to stay valid while the command
// runs.
Outcome Channel::command(int8_t code, int16_t lu, void* data)
{
    std::unique_ptr<Request> request = prepare(code, lu);
    request->dcb().data = data ? PtrToAddr(data) : 0;
    return host_.run(*request);
}

// The caller owns the returned request and must keep it until it has completed, since the driver
// works on its DCB.
std::unique_ptr<Request> Channel::submit_init_unit(const std::string& station)
{
    std::unique_ptr<Request> request = prepare_init_unit(station);
    host_.send(*request);
    return request;
}

std::unique_ptr<Request> Channel::prepare_init_unit(const std::string& station)
{
    std::unique_ptr<Request> request = prepare(CMD_INIT_UNIT, 0);
    auto& block = request->buffer();
    block.assign(sizeof(UnitParams) + station.size() + 1, 0);
    std::memcpy(block.data() + sizeof(UnitParams), station.c_str(), station.size() + 1);
    UnitParams params{};
    // The parameters point at the station text behind them in the same buffer, so the block must
    // have its final size before this address is taken.
    params.addressText = PtrToAddr(block.data() + sizeof(UnitParams));
    std::memcpy(block.data(), &params, sizeof params);
    request->attach_buffer();
    return request;
}

std::unique_ptr<Request> Channel::prepare_transfer(int8_t code, int16_t lu, const Address& address, Raw raw,
                                                   int16_t count, int16_t width_bits)
{
    std::unique_ptr<Request> request = prepare(code, lu);
    DCB& dcb = request->dcb();
    dcb.RawType = static_cast<int8_t>(raw);
    // A width of 0 selects the default for the raw type, 32 bits for Raw::real for instance.
    dcb.BW = width_bits ? width_bits : default_width(raw);
    dcb.UnitType = address.unit_type();
    dcb.Addr = address.addr();
    dcb.NumElts = count;
    return request;
}

std::unique_ptr<Request> Channel::submit_read(int16_t lu, const Address& address, Raw raw, int16_t count,
                                              int16_t width_bits)
{
    std::unique_ptr<Request> request = prepare_read(lu, address, raw, count, width_bits);
    host_.send(*request);
    return request;
}

std::unique_ptr<Request> Channel::prepare_read(int16_t lu, const Address& address, Raw raw, int16_t count,
                                               int16_t width_bits)
{
    std::unique_ptr<Request> request = prepare_transfer(CMD_READ, lu, address, raw, count, width_bits);
    DCB& dcb = request->dcb();
    // The count is read as unsigned: 40000 elements arrive as -25536 in an int16_t and become
    // 40000 again here.
    const size_t elements = static_cast<uint16_t>(count);
    const int16_t width = dcb.BW;  // a copy: the record's fields are not aligned
    // Ten bits need (10 + 7) / 8 = 2 bytes, three texts of 160 bits 3 * 20 = 60, and three reals 3
    // * 4 = 12. A text width below 8 counts as one byte per element.
    size_t bytes = raw == Raw::bits   ? (elements + 7) / 8
                   : raw == Raw::text ? elements * static_cast<size_t>(std::max<int16_t>(width, 8) / 8)
                                      : elements * static_cast<size_t>(raw_element_bytes(raw));
    request->buffer().assign(std::max<size_t>(bytes, 4), 0);
    request->attach_buffer();
    return request;
}

std::unique_ptr<Request> Channel::submit_write(int16_t lu, const Address& address, Raw raw, int16_t count,
                                               const void* values, size_t bytes, int16_t width_bits)
{
    std::unique_ptr<Request> request = prepare_write(lu, address, raw, count, values, bytes, width_bits);
    host_.send(*request);
    return request;
}

std::unique_ptr<Request> Channel::prepare_write(int16_t lu, const Address& address, Raw raw, int16_t count,
                                                const void* values, size_t bytes, int16_t width_bits)
{
    std::unique_ptr<Request> request = prepare_transfer(CMD_WRITE, lu, address, raw, count, width_bits);
    auto& buffer = request->buffer();
    // The extra byte also keeps the buffer non-empty for zero bytes, so attach_buffer never passes
    // a null address. The values are copied, so the caller's may go once this returns.
    buffer.assign(bytes + 1, 0);  // a text always ends with NUL
    if (bytes) std::memcpy(buffer.data(), values, bytes);
    request->attach_buffer();
    return request;
}

Outcome Channel::init_unit(const std::string& station, int16_t* lu, Millis wait)
{
    std::unique_ptr<Request> request = submit_init_unit(station);
    if (!request->wait(wait)) {
        // After this the request is no longer owned here, and the blank Outcome tells the caller
        // that nothing was completed.
        give_up(std::move(request), "InitUnit");
        return Outcome{};
    }
    if (lu) *lu = request->dcb().LU;
    return request->outcome();
}

Outcome Channel::read(int16_t lu, const Address& address, Raw raw, int16_t count, void* values, size_t bytes,
                      Millis wait, int16_t width_bits)
{
    std::unique_ptr<Request> request = submit_read(lu, address, raw, count, width_bits);
    if (!request->wait(wait)) {
        give_up(std::move(request), "read");
        return Outcome{};
    }
    // Copies no more than the smaller of the two sizes, and does so whatever the status says: the
    // caller must look at the outcome before using the values.
    if (values) std::memcpy(values, request->buffer().data(), std::min(bytes, request->buffer().size()));
    return request->outcome();
}

Outcome Channel::write(int16_t lu, const Address& address, Raw raw, int16_t count, const void* values,
                       size_t bytes, Millis wait, int16_t width_bits)
{
    std::unique_ptr<Request> request = submit_write(lu, address, raw, count, values, bytes, width_bits);
    if (!request->wait(wait)) {
        give_up(std::move(request), "write");
        return Outcome{};
    }
    return request->outcome();
}

// A second call returns a blank Outcome and sends nothing, so the destructor may follow an
// explicit close(). Only the close command's outcome is returned, not that of the stop.
Outcome Channel::close()
{
    if (!open_) return Outcome{};
    command(CMD_STOP_CHANNEL);
    Outcome closed = command(CMD_CLOSE_CHANNEL);
    open_ = false;
    // Both waits come after the close command and before the return, hence before the destructor
    // frees memory_ and units_, whose addresses the driver was given in open().
    host_timers().wait_idle();
    MVRegionWaitIdle();
    return closed;
}

}  // namespace zarpelt
