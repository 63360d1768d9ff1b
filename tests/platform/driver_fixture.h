// The real driver loaded on the real runtime, with one channel open on a
// scripted station behind a pseudo-terminal or a TCP listener.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/mvregion.h"
#include "scripted_station.h"
#include "support.h"
#include "zarpelt_host/driver_host.h"

namespace testing_support {

// A positive count from the environment variable name, else fallback: how
// long runs of the stress and soak tests are asked for.
inline int count_from_environment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    int n = text ? std::atoi(text) : fallback;
    return n > 0 ? n : fallback;
}

// Loads the driver for each test and releases everything after it.
class DriverTest : public testing::Test {
protected:
    static constexpr int32_t answer_timeout_ms = 10000;

    void SetUp() override
    {
        if (!std::filesystem::exists(ZP_DRIVER_PATH)) GTEST_SKIP() << "driver not built: " << ZP_DRIVER_PATH;
        config_path = directory.file("plant.ini");
        std::ofstream(config_path) << "[QUANDEL]\nDT1=FLOW:N\nDT5=MODE:S\nS3=AUT:MAN\n" << extra_keys();
        MVRegionSetConfigFile(config_path.c_str());
        MVRegionSetReopenDelays(5, 50);
        std::string error;
        driver = zarpelt::DriverLibrary::load(ZP_DRIVER_PATH, error);
        ASSERT_TRUE(driver) << error;
        host = std::make_unique<zarpelt::DriverHost>(*driver);
        // Answers come well inside this, even on a loaded machine; only the
        // time-out tests shorten it.
        host->info().responseTimeout = answer_timeout_ms;
    }

    // More lines of the QUANDEL section: a test that pins the plain protocol
    // behaviour turns the driver's line options off here.
    virtual std::string extra_keys() const { return ""; }

    void TearDown() override
    {
        channels.clear();
        release_serial();
        stations.clear();
        host.reset();
        driver.reset();
        MVRegionSetConfigFile(nullptr);
    }

    // Closes the serial layer's ports (once).  Before the stations go: their
    // ports would otherwise be lost and tried again in the background while
    // the test ends.
    void release_serial()
    {
        if (!host || released_) return;
        zarpelt::Request release;
        release.dcb().command = CMD_RELEASE_SERIAL;
        host->send(release);
        released_ = true;
    }

    // A station of the given kind with a channel open on it.
    std::pair<ScriptedStation*, zarpelt::Channel*> attach(const std::string& kind, int16_t units = 4)
    {
        stations.push_back(std::make_unique<ScriptedStation>(make_peer(kind)));
        ScriptedStation* station = stations.back().get();
        zarpelt::Outcome outcome;
        auto channel = host->open(station->port_name(), units, &outcome);
        EXPECT_TRUE(channel) << "open: host status " << outcome.host_status << ", driver status "
                             << outcome.driver_status << "\n" << log.text();
        if (!channel) return {station, nullptr};
        EXPECT_TRUE(station->accept());
        channels.push_back(std::move(channel));
        return {station, channels.back().get()};
    }

    LogCapture log;
    TempDir directory;
    std::string config_path;
    std::unique_ptr<zarpelt::DriverLibrary> driver;
    std::unique_ptr<zarpelt::DriverHost> host;
    std::vector<std::unique_ptr<ScriptedStation>> stations;
    std::vector<std::unique_ptr<zarpelt::Channel>> channels;  // closed before the stations go
    bool released_ = false;
};

}  // namespace testing_support
