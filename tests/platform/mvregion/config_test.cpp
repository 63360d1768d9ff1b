// The parameter store behind ConfigString, and its errors.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/mvregion.h"
#include "mvregion/config_store.h"
#include "mvregion/port_settings.h"
#include "peers.h"
#include "support.h"

namespace {

// Windows reads the file through its profile services, which pass over
// lines they cannot read and give the first of two values of a key.
#ifdef _WIN32
constexpr bool profile_services = true;
#else
constexpr bool profile_services = false;
#endif

// Every test gets its own temporary directory and log capture. The tests that need a parameter
// file put it at the same path inside that directory.
class ConfigTest : public testing::Test {
protected:
    ConfigTest() : path(temporary.file("plant.ini")) {}
    // This body runs before the members are destroyed, so the runtime drops the file name while
    // the temporary directory still exists, and the next test does not inherit it.
    ~ConfigTest() override { MVRegionSetConfigFile(nullptr); }

    // The stream is a temporary object that is closed at the end of its statement, so the whole
    // text is on disk before the store is given the name. A second call overwrites the same path
    // and names it again, which makes the store read the new content.
    void write(const std::string& text)
    {
        std::ofstream(path) << text;
        MVRegionSetConfigFile(path.c_str());
    }

    // Must stay declared above path: members are built in declaration order, and the constructor
    // asks this directory for the file's name.
    testing_support::TempDir temporary;
    std::string path;
    testing_support::LogCapture log;
};

TEST_F(ConfigTest, ValuesAreFoundWhateverTheCaseOfSectionAndKey)
{
    write("[QUANDEL]\nDT1 = FLOW:N\nS3=RUN:STOP ; state of bit 3\nT7=LEVEL:A\nempty=\n");
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", ""), "FLOW:N");
    EXPECT_STREQ(ConfigString("quandel", "dt1", ""), "FLOW:N");
    EXPECT_STREQ(ConfigString("QUANDEL", "S3", ""), "RUN:STOP") << "inline comments are cut";
    EXPECT_STREQ(ConfigString("QUANDEL", "T7", ""), "LEVEL:A");
    // The default is "x" here so that an empty value that is set can be told from a missing key;
    // with "" as default both would look the same.
    EXPECT_STREQ(ConfigString("QUANDEL", "empty", "x"), "") << "an empty value is a value";
}

TEST_F(ConfigTest, AMissingKeyGivesTheDefaultPointerAndALogLine)
{
    write("[QUANDEL]\nDT1=FLOW:N\n");
    const char* fallback = "fallback";
    // EXPECT_EQ on two char pointers compares addresses, not text: the caller gets back the very
    // pointer it passed in, not a copy.
    EXPECT_EQ(ConfigString("QUANDEL", "DT2", fallback), fallback);
    EXPECT_EQ(ConfigString("OTHER", "DT1", fallback), fallback) << "keys belong to their section";
    // A null default comes back as an empty string, so the result can be read without a null
    // check.
    EXPECT_STREQ(ConfigString("QUANDEL", "DT2", nullptr), "");
    EXPECT_TRUE(log.has_all({"[QUANDEL] DT2", "not set"})) << log.text();
}

// A host can list what a section sets, to name the keys it does not know.
TEST_F(ConfigTest, TheKeysOfASectionAreListedInLowerCase)
{
    // [Zarpeltish] begins with the name of the section asked for. A lookup that compared only the
    // beginning would also list "other" and return 3 instead of 2.
    write("[zarpelt]\nPort = tcp:h:1\nretires = 2\n[Zarpeltish]\nother = 1\n[QUANDEL]\nDT1 = A:N\n");
    std::vector<std::string> keys;
    // The lambda captures nothing, so it converts to a plain function pointer; the vector reaches
    // it through the context argument. Each key is copied into a std::string, so the list does not
    // depend on how long the key pointer lasts.
    auto add = [](void* to, const char* key) { static_cast<std::vector<std::string>*>(to)->push_back(key); };
    EXPECT_EQ(MVRegionConfigKeys("ZARPELT", add, &keys), 2);
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "retires"}));
    EXPECT_EQ(MVRegionConfigKeys("absent", add, &keys), 0);
}

// Every section is listed, one without keys too, as first spelt and in the
// file's order; a line that goes on a value (inih) or a comment is none.
TEST_F(ConfigTest, TheSectionsAreListedInTheFilesOrder)
{
    write("; [commented]\n[zarpelt]\nport = tcp:h:1\n[scan empty]\n# nothing\n[Line a]\nin_flight = 2\n[QUANDEL]\n");
    std::vector<std::string> sections;
    auto add = [](void* to, const char* section) { static_cast<std::vector<std::string>*>(to)->push_back(section); };
    EXPECT_EQ(MVRegionConfigSections(add, &sections), 4);
    EXPECT_EQ(sections, (std::vector<std::string>{"zarpelt", "scan empty", "Line a", "QUANDEL"}));
    // The profile services read a line with leading blanks on its own, and
    // a section given again in another case as a section of its own.
    if (profile_services) return;
    write("[line a]\nport = /dev/null\n  [scan b]\n[scan c]\n[LINE A]\nstations = 1\n");
    sections.clear();
    MVRegionConfigSections(add, &sections);
    EXPECT_EQ(sections, (std::vector<std::string>{"line a", "scan c"})) << "the value of port goes on";
    EXPECT_STREQ(ConfigString("Line A", "stations", ""), "1");
}

// A file that cannot be used gives every key its default: no half-read
// configuration, and a line that says why.
struct BadFile {
    const char* title;
    const char* content;  // nullptr: the file does not exist; "/": a directory
    const char* logged;
    bool malformed;       // refused by inih; the profile services pass over the line
};

// ConfigTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConfigFileErrors : public ConfigTest, public testing::WithParamInterface<BadFile> {};

TEST_P(ConfigFileErrors, GiveDefaultsAndAClearLine)
{
    const BadFile& c = GetParam();
    if (c.malformed && profile_services) GTEST_SKIP() << "the Windows profile services pass over such lines";
    std::string name = path;
    if (!c.content) {
        name = temporary.file("missing.ini");
    } else if (std::string(c.content) == "/") {
        name = temporary.path();
    } else {
        std::ofstream(path) << c.content;
    }
    MVRegionSetConfigFile(name.c_str());
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", "default"), "default");
    EXPECT_TRUE(log.has_all({"error: {topic 3} ", name, c.logged})) << log.text();
    // The host learns the same from the runtime, not from the log's words.
    char reason[512] = "";
    EXPECT_EQ(MVRegionConfigFailure(reason, sizeof reason), c.malformed ? 2 : 1);
    EXPECT_NE(std::string(reason).find("parameter file '" + name + "'"), std::string::npos) << reason;
    EXPECT_NE(std::string(reason).find(c.logged), std::string::npos) << reason;
    write("[QUANDEL]\nDT1=FLOW:N\n");
    EXPECT_EQ(MVRegionConfigFailure(reason, sizeof reason), 0) << "a file that reads clears it";
    EXPECT_STREQ(reason, "");
}

// The title becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileErrors,
    testing::Values(BadFile{"missing", nullptr, "cannot be read", false},
                    BadFile{"directory", "/", "cannot be read", false},
                    BadFile{"unclosed_section", "[QUANDEL]\nDT1=FLOW:N\n[BROKEN\nDT2=X:N\n", "line 3", true},
                    BadFile{"line_without_equals", "[QUANDEL]\nDT1=FLOW:N\njust words\n", "line 3", true}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(ConfigTest, TextsStayValidAfterTheFileIsReadAgain)
{
    write("[QUANDEL]\nDT1=FLOW:N\n");
    // This pointer is kept across the second read on purpose; the last check reads through it
    // after DT1 has changed to LEVEL:I.
    const char* first = ConfigString("QUANDEL", "DT1", "");
    write("[QUANDEL]\nDT1=LEVEL:I\n");
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", ""), "LEVEL:I") << "a newly named file is read at next use";
    EXPECT_STREQ(first, "FLOW:N");
}

TEST_F(ConfigTest, TheSameFileBrokenWhenReadAgainKeepsTheValuesItGave)
{
    if (profile_services) GTEST_SKIP() << "the Windows profile services read the file at every look-up";
    write("[QUANDEL]\nDT1=FLOW:N\n[MVRegion]\nPortReopen=500\n");
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", ""), "FLOW:N");
    write("[QUANDEL]\nDT1=LEVEL:N\n[BROKEN\n");
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", "default"), "FLOW:N");
    EXPECT_STREQ(ConfigString("MVRegion", "PortReopen", "default"), "500");
    EXPECT_TRUE(log.has_all({"error", "line 3", "the values read before stay in use"})) << log.text();
    write("[QUANDEL]\nDT1=LEVEL:N\n");
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", ""), "LEVEL:N");
}

TEST_F(ConfigTest, AKeyGivenTwiceKeepsOneValueAndSaysWhich)
{
    write("[QUANDEL]\nDT1=FLOW:N\nDT1=LEVEL:N\n");
    const char* kept = profile_services ? "FLOW:N" : "LEVEL:N";
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", ""), kept);
    // The warning has to quote the value that was kept, which differs between the two kinds of
    // reader.
    EXPECT_TRUE(log.has_all({"more than once", kept})) << log.text();
}

TEST_F(ConfigTest, ARelativeNameIsReadFromTheCurrentDirectory)
{
    // The Windows profile services would look for a bare name in the
    // Windows directory; the store hands them the full path.
    std::ofstream(path) << "[QUANDEL]\nT4=LEVEL\n";
    // The current directory belongs to the whole process, so it is put back before the check and
    // before the temporary directory is removed. The lookup happens while the directory is still
    // changed, and its text is copied into a string.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(temporary.path());
    MVRegionSetConfigFile("plant.ini");
    const std::string value = ConfigString("QUANDEL", "T4", "");
    std::filesystem::current_path(before);
    EXPECT_EQ(value, "LEVEL") << log.text();
}

TEST_F(ConfigTest, NoFileNamedGivesDefaultsAndSaysSo)
{
    MVRegionSetConfigFile(nullptr);
    // Cleared so that the result does not depend on the environment in which the tests are
    // started.
    testing_support::unset_environment("MVREGION_CONFIG");
    EXPECT_STREQ(ConfigString("QUANDEL", "DT1", "d"), "d");
    EXPECT_TRUE(log.has("no parameter file named")) << log.text();
}

TEST_F(ConfigTest, PortSettingsComeFromTheNameThenThePortSectionThenTheRuntimeSection)
{
    write("[MVRegion]\nsettings = 4800,7E1\n[port /dev/ttyA]\nsettings = 19200\n"
          "[port /dev/ttyBad]\nsettings = fast\n");
    // Parses a port name and returns the settings in force for it as text, after the sections of
    // the parameter file have been consulted.
    auto settings_of = [](const char* text) {
        mvregion::PortName name;
        std::string error;
        EXPECT_TRUE(mvregion::parse_port_name(text, name, error));
        return mvregion::resolve_settings(name).text();
    };
    EXPECT_EQ(settings_of("/dev/ttyA:1200,8N2"), "1200,8N2");
    // The port's section gives only a speed, and the format is then 8N1, not the 7E1 of
    // [MVRegion]: the first source that has settings is used alone, and the sources are not
    // merged.
    EXPECT_EQ(settings_of("/dev/ttyA"), "19200,8N1");
    EXPECT_EQ(settings_of("/dev/ttyB"), "4800,7E1");
    // "fast" does not read as settings, so this port ends up with the [MVRegion] value as if its
    // own section had none, apart from the log line.
    EXPECT_EQ(settings_of("/dev/ttyBad"), "4800,7E1");
    EXPECT_TRUE(log.has_all({"[port /dev/ttyBad]", "fast", "passed over"})) << log.text();
}

}  // namespace
