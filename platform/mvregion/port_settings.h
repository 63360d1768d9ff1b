// The settings a device port opens with, from its name or the parameter
// store.
#pragma once

#include "mvregion/port_name.h"

namespace mvregion {

// The settings a device port opens with: those of the name, else the key
// "settings" of the section [port PATH], else the key "settings" of
// [MVRegion], else 9600,8N1.  A stored text that does not read is logged and
// passed over.
LineSettings resolve_settings(const PortName& name);

}  // namespace mvregion
