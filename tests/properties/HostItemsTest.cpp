// The host program lists the property-set items by name and sets them: a set shows up in the list that
// follows it, a refused value and an unknown field count give their exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct HostRun
{
    // The exit code, or -1 when the host did not exit normally, such as when a signal ended it.
    int status;
    std::string output;
};

// The shell splits `arguments`, so they go in unquoted; the call blocks until the host ends.
HostRun Host(const std::string& arguments)
{
    // The process id keeps test processes running at the same time from overwriting each other's
    // log.
    const std::string log = "/tmp/hvphone-items-" + std::to_string(getpid()) + ".txt";
    const int rc = std::system(
        (std::string(HV_BINARY_DIR) + "/sim/hvphone-host " + arguments + " >'" + log + "' 2>&1").c_str());
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    std::remove(log.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text.str()};
}

// The trailing space makes the whole name match, and the leading newline means the first output
// line is never found. No match gives an empty string.
std::string Line(const std::string& output, const std::string& start)
{
    const size_t at = output.find("\n  " + start + " ");
    if (at == std::string::npos)
        return {};
    // With newlines at 10 and 30 this takes 19 characters from 11; without a closing newline,
    // substr stops at the end of the text.
    return output.substr(at + 1, output.find('\n', at + 1) - at - 1);
}

TEST(HostItems, ItemsAreListedAndSetByName)
{
    // An empty field gives no value: `,6` supplies only the second, and ListenerMode is still
    // expected to read 1.
    const HostRun run = Host("--set SpeakerConfig=,6 --set Reverb=5,2 --set Equalizer.Band3=65536 "
                             "--set OutputRouting=,,1 --items");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(Line(run.output, "SpeakerConfig").find("ListenerMode=1 SpeakerConfig=6"), std::string::npos)
        << run.output;
    EXPECT_NE(Line(run.output, "Reverb").find("Environment=5 RoomSize=2"), std::string::npos) << run.output;
    EXPECT_NE(Line(run.output, "Equalizer.Band3").find("Gain=65536"), std::string::npos) << run.output;
    EXPECT_NE(Line(run.output, "OutputRouting").find("MuteSubwoofer=1"), std::string::npos) << run.output;
    EXPECT_NE(Line(run.output, "Version.9").find("\"HVPHONE.SYS\""), std::string::npos) << run.output;

    const HostRun refused = Host("--set Reverb=5,7 --no-play");
    EXPECT_EQ(refused.status, 1) << refused.output;
    const HostRun tooMany = Host("--set Reverb=1,2,3 --no-play");
    EXPECT_EQ(tooMany.status, 2) << tooMany.output;
    const HostRun help = Host("--help");
    EXPECT_NE(help.output.find("--items"), std::string::npos);
}

} // namespace
