/*
 * Takes the first readable settings from the name, the port's own section and the runtime's
 * section, in that order.
 */
#include "mvregion/port_settings.h"

#include "mvregion/config_store.h"
#include "mvregion/log.h"

namespace mvregion {

LineSettings resolve_settings(const PortName& name)
{
    if (name.settings) return *name.settings;
    LineSettings settings;
    const std::string section = "port " + name.path;
    const char* sources[][2] = {{section.c_str(), "settings"}, {runtime_section, "settings"}};
    for (auto& source : sources) {
        const char* text = config_value(source[0], source[1]);
        if (!text) continue;
        std::string error;
        // A failed parse leaves settings at the defaults, so the next source is not mixed with
        // parts of this one.
        if (parse_line_settings(text, settings, error)) return settings;
        log(Level::error, "parameter [%s] settings = '%s': %s; passed over", source[0], text,
            error.c_str());
    }
    return settings;
}

}  // namespace mvregion
