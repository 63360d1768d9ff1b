// The serial layer's test fixture: the layer started for each test, and a
// receive routine that reads as the driver's does (one PortRead per call)
// and keeps what each channel got.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "host/mvregion.h"
#include "mvregion/mvregion_runtime.h"
#include "mvregion/port_table.h"
#include "peers.h"
#include "support.h"

namespace testing_support {

// What the receive routines saw, by channel.  The routine reads as the
// driver's does: one PortRead per call.
struct Received {
    std::mutex mutex;
    std::map<int16_t, uint16_t> handles;
    std::map<int16_t, std::string> text;
    std::map<int16_t, int> calls;
    std::atomic<bool> read_nothing{false};

    std::string of(int16_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return text[channel];
    }
    int calls_of(int16_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[channel];
    }
};
inline Received received;

inline void receive(int16_t channel)
{
    uint16_t handle;
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ++received.calls[channel];
        handle = received.handles[channel];
    }
    if (received.read_nothing) return;
    char buffer[64];
    int16_t count = sizeof buffer;
    if (PortRead(handle, buffer, &count) == 0 && count > 0) {
        std::lock_guard<std::mutex> lock(received.mutex);
        received.text[channel].append(buffer, static_cast<size_t>(count));
    }
}

// A port name that must not open, and what PortOpen and the log say.
struct OpenError {
    const char* title;
    std::string name;
    int16_t code;
    const char* logged;
};

class SerialLayer : public testing::Test {
protected:
    void SetUp() override
    {
        MVRegionSetReopenDelays(5, 50);
        ASSERT_NE(SerialStart(0, 0, 0, 0, 0), 0);
        std::lock_guard<std::mutex> lock(received.mutex);
        received.handles.clear();
        received.text.clear();
        received.calls.clear();
        received.read_nothing = false;
    }
    void TearDown() override { SerialStop(); }

    uint16_t open(const std::string& name)
    {
        uint16_t handle = 0;
        EXPECT_EQ(PortOpen(name.c_str(), &handle), 0) << name << "\n" << log.text();
        return handle;
    }
    void listen(uint16_t handle, int16_t channel)
    {
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            received.handles[channel] = handle;
        }
        EXPECT_EQ(PortSetReceiver(handle, &receive, channel, 1), 0);
    }

    // Each name fails to open with its code, writes no handle, logs an error
    // line naming the port and the reason, and leaves the code and the
    // reason for the host to ask for by the name.
    template <size_t N>
    void expect_open_errors(const OpenError (&cases)[N])
    {
        for (const OpenError& c : cases) {
            log.clear();
            uint16_t handle = 0xBEEF;
            EXPECT_EQ(PortOpen(c.name.c_str(), &handle), c.code) << c.title;
            EXPECT_EQ(handle, 0xBEEF) << c.title << ": no handle written";
            EXPECT_TRUE(log.has_all({"error: {topic 1} PortOpen(", c.name, c.logged})) << c.title << "\n" << log.text();
            char reason[512] = "";
            EXPECT_EQ(MVRegionPortFailure(c.name.c_str(), reason, sizeof reason), c.code) << c.title;
            const std::string said(reason);
            EXPECT_FALSE(said.empty()) << c.title;
            EXPECT_TRUE(log.has("PortOpen('" + c.name + "'): " + said.substr(0, said.find("; "))))
                << c.title << ": " << said << "\n" << log.text();
        }
    }

    LogCapture log;
};

}  // namespace testing_support
