/*
 * Brings up the driver in a fixed order: runtime log level and parameter file first, then the
 * library, then the host built on it. Channels with their started units are opened through that
 * host, and teardown runs in reverse. Failures on the way up are thrown as std::runtime_error.
 */
#include "rig.h"

#include <stdexcept>

#include "mvregion/mvregion_runtime.h"

namespace bench {

DriverRig::DriverRig(const Paths& paths)
{
    MVRegionSetLogLevel(MVREGION_LOG_WARNING);
    MVRegionSetConfigFile(paths.plant.c_str());
    std::string error;
    driver_ = zarpelt::DriverLibrary::load(paths.driver, error);
    if (!driver_) throw std::runtime_error("cannot load the driver: " + error);
    host_ = std::make_unique<zarpelt::DriverHost>(*driver_);
}

DriverRig::~DriverRig()
{
    zarpelt::Request release;
    release.dcb().command = CMD_RELEASE_SERIAL;
    host_->send(release);
    // The host was built on *driver_, so it has to go before the library does.
    host_.reset();
    driver_.reset();
}

std::unique_ptr<zarpelt::Channel> DriverRig::open(const std::string& port, const std::vector<std::string>& stations,
                                                  std::vector<int16_t>& units)
{
    zarpelt::Outcome outcome;
    auto channel = host_->open(port, static_cast<int16_t>(stations.size()), &outcome);
    if (!channel)
        throw std::runtime_error("cannot open a channel on " + port + ": host status " +
                                 std::to_string(outcome.host_status) + ", driver status " +
                                 std::to_string(outcome.driver_status));
    // units[i] ends up as the unit of stations[i]; if one fails to start, the throw also destroys
    // the channel.
    units.clear();
    for (const std::string& station : stations) {
        int16_t lu = -1;
        outcome = channel->init_unit(station, &lu);
        if (!outcome.ok())
            throw std::runtime_error("cannot start unit " + station + " on " + port + ": driver status " +
                                     std::to_string(outcome.driver_status));
        units.push_back(lu);
    }
    return channel;
}

}  // namespace bench
