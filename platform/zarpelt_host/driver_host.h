// Helpers that speak to a loaded driver the way the I/O server does: they
// build DCBs and parameter blocks, own the memory the driver uses in place
// (ChannelData, unit tables, data buffers) and wait for completions, each
// wait with a time-out.
//
//   zarpelt::DriverHost host(*driver);                 // commands 0 and 16
//   auto channel = host.open("/dev/ttyUSB0", 4);       // commands 1 and 2
//   int16_t lu;
//   channel->init_unit("3", &lu);                      // command 3, waits
//   uint16_t words[4];
//   channel->read(lu, zarpelt::Address::device(17, 3, 20), zarpelt::Raw::integer, 4,
//                 words, sizeof words);                // command 4, waits
//
// A Request's DCB uses the host bytes 4..7 for the address of its Request;
// bytes 0..3 are the runtime's queue link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_data.h"
#include "entry/dcb.h"
#include "entry/driver_info.h"
#include "zarpelt_host/driver_library.h"
#include "zarpelt_host/timer_service.h"

namespace zarpelt {

constexpr Millis default_wait{30000};

// Raw types of reads and writes.
enum class Raw : int8_t { bits = 0, integer = 1, real = 2, long_integer = 4, text = 7 };

// Bytes of one element (bits: 0, counted apart), or 0 for a text.
int raw_element_bytes(Raw raw);

// A station's or a tag's data as the DCB's UnitType and Addr carry it.
struct Address {
    int type = 0;          // T: 0 tag bits, 16 tag words, 1..15 device bits, 17..31 device words
    uint16_t number = 0;   // N: station or tag number
    int item = 0;          // X: item number 0..127
    uint16_t address = 0;  // A: device address
    uint8_t bit = 0;       // B: first bit

    static Address tag(uint16_t tag, int item = 0, bool words = true, uint8_t bit = 0);
    static Address device(int type, uint16_t station, uint16_t address, int item = 0, uint8_t bit = 0);

    int32_t unit_type() const;
    int32_t addr() const;
};

// How a DCB ended.
struct Outcome {
    bool completed = false;    // the completion routine ran (or the command ended in the call)
    int16_t host_status = 0;
    int32_t driver_status = 0;
    bool ok() const { return completed && host_status == 0 && driver_status == 0; }
};

// One DCB owned by the host, with its data buffer, its completions counted.
class Request {
public:
    Request();
    ~Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    DCB& dcb() { return dcb_; }
    const DCB& dcb() const { return dcb_; }
    // The buffer dcb().data points at; sized by the helpers.
    std::vector<uint8_t>& buffer() { return buffer_; }
    void attach_buffer();  // points dcb().data at buffer()

    // Waits until the completion routine has run once; false on time-out.
    bool wait(Millis timeout = default_wait) const;
    int completions() const { return completions_.load(); }
    Outcome outcome() const;
    bool held() const;  // the driver's busy flag
    // Calls notify (on the completing thread, after the request's own lock
    // is released) at every completion from now on, and at once when the
    // request has already completed.  notify must not call the driver: a
    // completion may run with the channel's lock held.
    void on_completion(std::function<void()> notify);

private:
    friend class Channel;
    static int32_t on_complete(DCB* dcb);

    DCB dcb_;
    const std::function<void()>* listener_ = nullptr;  // the channel's, called after each completion
    std::vector<uint8_t> buffer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    std::atomic<int> completions_{0};
    Outcome last_;
    std::function<void()> notify_;
};

class Channel;

class DriverHost {
public:
    // Registers HostCallback (command 0) and fetches DriverInfo (command 16).
    explicit DriverHost(DriverLibrary& driver);

    DriverLibrary& driver() { return driver_; }
    // The driver's own block; fields the host changes take effect at their next use.
    DriverInfoBlock& info() { return *info_; }

    int32_t send(Request& request) { return driver_.call(&request.dcb()); }
    // Sends a command that ends during the call, and reports how it ended.
    Outcome run(Request& request);

    // Opens a channel on a port (command 1) and resets it (command 2); on
    // failure returns nullptr with the outcome of the failed command.
    std::unique_ptr<Channel> open(const std::string& port, int16_t units, Outcome* outcome = nullptr);

private:
    DriverLibrary& driver_;
    DriverInfoBlock* info_ = nullptr;
};

// A DCB of an address command (9 DataBase, 13 AddressToText) for an
// address on a channel, with a data buffer of bytes; sent with
// DriverHost::run, as both end in the call.
std::unique_ptr<Request> address_request(int8_t command, int16_t channel, const Address& address, size_t bytes);

// A driver loaded and registered with, as a host program starts it.
struct LoadedDriver {
    std::unique_ptr<DriverLibrary> library;
    std::unique_ptr<DriverHost> host;  // goes before library
};

// Loads the driver at path, sets its DebugMask, registers with it
// (commands 0 and 16) and sets its response time-out and retries; false
// with a message ("cannot load the driver 'PATH': ...", "the driver did not
// start: ...").
bool load_driver(const std::string& path, uint32_t debug_mask, int16_t response_timeout, int retries,
                 LoadedDriver& driver, std::string& error);

// Why the runtime could not use the parameter file at its latest reading
// ("parameter file 'plant.ini', line 3: ..."), or "" when it could.
std::string config_failure();
// Why the latest open of the port of that name failed, or "" when it did not.
std::string port_failure(const std::string& port);

class Channel {
public:
    ~Channel();  // close() if still open
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int16_t index() const { return index_; }
    ChannelData& data() { return *reinterpret_cast<ChannelData*>(memory_.data()); }
    UnitEntry& unit(int16_t lu) { return units_.at(static_cast<size_t>(lu)); }

    // Commands sent to the driver and left to complete on its own threads.
    std::unique_ptr<Request> submit_init_unit(const std::string& station);
    std::unique_ptr<Request> submit_read(int16_t lu, const Address& address, Raw raw, int16_t count,
                                         int16_t width_bits = 0);
    std::unique_ptr<Request> submit_write(int16_t lu, const Address& address, Raw raw, int16_t count,
                                          const void* values, size_t bytes, int16_t width_bits = 0);
    // The same DCBs made ready and not sent (host().send() sends them), for
    // a host that notes a DCB before the driver may complete it.
    std::unique_ptr<Request> prepare_init_unit(const std::string& station);
    std::unique_ptr<Request> prepare_read(int16_t lu, const Address& address, Raw raw, int16_t count,
                                          int16_t width_bits = 0);
    std::unique_ptr<Request> prepare_write(int16_t lu, const Address& address, Raw raw, int16_t count,
                                           const void* values, size_t bytes, int16_t width_bits = 0);
    // A command for this channel that ends in the call (9, 10, 11, 14, ...).
    Outcome command(int8_t code, int16_t lu = 0, void* data = nullptr);

    // The same, waiting for the completion.
    Outcome init_unit(const std::string& station, int16_t* lu = nullptr, Millis wait = default_wait);
    Outcome read(int16_t lu, const Address& address, Raw raw, int16_t count, void* values, size_t bytes,
                 Millis wait = default_wait, int16_t width_bits = 0);
    Outcome write(int16_t lu, const Address& address, Raw raw, int16_t count, const void* values,
                  size_t bytes, Millis wait = default_wait, int16_t width_bits = 0);

    // Called on the driver's thread after each completion of a DCB that this
    // channel prepared from then on (with the driver's channel lock held: it
    // must return promptly, and must not wait for this channel).  Set it
    // before submitting; the channel keeps it.
    void set_completion_listener(std::function<void()> listener) { listener_ = std::move(listener); }

    // StopChannel then CloseChannel; afterwards waits until no timer or
    // receive routine is still running, so the memory may go.
    Outcome close();

private:
    friend class DriverHost;
    Channel(DriverHost& host, int16_t units);
    std::unique_ptr<Request> prepare(int8_t code, int16_t lu);
    // A read or write DCB: its raw type, width, address and count.
    std::unique_ptr<Request> prepare_transfer(int8_t code, int16_t lu, const Address& address, Raw raw,
                                              int16_t count, int16_t width_bits);

    DriverHost& host_;
    int16_t index_ = -1;
    bool open_ = false;
    std::vector<uint8_t> memory_;
    std::vector<UnitEntry> units_;
    std::function<void()> listener_;
};

}  // namespace zarpelt
