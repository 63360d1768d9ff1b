// Loading a driver: DllMain on attach and before unload, a driver that
// refuses, files that are no driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "zarpelt_host/driver_library.h"

namespace {
std::vector<std::string> events;
}

#ifdef _WIN32
#define RECORD_EXPORT __declspec(dllexport)
#else
#define RECORD_EXPORT __attribute__((visibility("default")))
#endif

// The driver library looks this function up by name in the test program, so it needs C linkage and
// must be exported. Each event is copied into a std::string, because the text lies in the driver's
// own memory, which is gone once the library is unloaded.
extern "C" RECORD_EXPORT void loader_test_record(const char* event) { events.push_back(event); }

namespace {
// What a refusing driver sees: the Windows loader calls DllMain with detach
// after an attach that answered 0; the Linux host does not.
#ifdef _WIN32
const std::vector<std::string> refused_events{"attach", "detach", "unloaded"};
#else
const std::vector<std::string> refused_events{"attach", "unloaded"};
#endif
}  // namespace

namespace {

using zarpelt::DriverLibrary;

class Loader : public testing::Test {
protected:
    // The list is global and outlives each fixture, so events of an earlier test would otherwise
    // show up in the next one.
    Loader() { events.clear(); }
    testing_support::LogCapture log;
    std::string error;
};

TEST_F(Loader, AttachesOnLoadAndDetachesBeforeUnloading)
{
    auto driver = DriverLibrary::load(FAKE_DRIVER_PATH, error);
    ASSERT_TRUE(driver) << error;
    EXPECT_EQ(events, std::vector<std::string>{"attach"});
    EXPECT_EQ(driver->call(nullptr), 42);
    driver->set_debug_mask(0x80);
    EXPECT_EQ(driver->debug_mask(), 0x80u);
    // Dropping the library object runs the detach call and then the unload, in that order; the
    // last event comes from the driver's destructor function.
    driver.reset();
    EXPECT_EQ(events, (std::vector<std::string>{"attach", "detach", "unloaded"}));
}

TEST_F(Loader, ADriverThatRefusesIsClosedAgain)
{
    auto driver = DriverLibrary::load(REFUSING_DRIVER_PATH, error);
    EXPECT_FALSE(driver);
    EXPECT_NE(error.find("driver refused to load"), std::string::npos) << error;
    EXPECT_EQ(events, refused_events);
    EXPECT_TRUE(log.has_all({"error", "driver refused to load"})) << log.text();
}

// The reason is a fragment looked for within the error text, not the whole message.
struct NotADriver {
    const char* title;
    const char* path;
    const char* reason;
};

TEST_F(Loader, FilesThatAreNoDriverAreReported)
{
    const NotADriver cases[] = {
        {"missing", "/nonexistent/libzar_pelt.so", "cannot load the driver"},
        {"no entry", RUNTIME_PATH, "exports no Driver"},
    };
    for (const NotADriver& c : cases) {
        // Emptied so that a message left by the previous case cannot satisfy the search below.
        error.clear();
        EXPECT_FALSE(DriverLibrary::load(c.path, error)) << c.title;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.title << ": " << error;
    }
    EXPECT_TRUE(events.empty());
}

}  // namespace
