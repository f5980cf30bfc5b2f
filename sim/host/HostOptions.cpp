// The host program's option and step tables (see HostOptions.h).
#include "HostOptions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hvhost
{
namespace
{

struct OptionEntry
{
    const HostOption* option;
    int order;
    size_t index;
};

struct StepEntry
{
    const char* name;
    HostStep::Phase phase;
    int order;
    int (*run)(HostRun&);
};

// Function-local, so that tables in other files may register during static initialisation.
std::vector<OptionEntry>& Options()
{
    static std::vector<OptionEntry> options;
    return options;
}

std::vector<StepEntry>& Steps()
{
    static std::vector<StepEntry> steps;
    return steps;
}

std::vector<const HostOption*> SortedOptions()
{
    std::vector<OptionEntry> sorted = Options();
    std::stable_sort(sorted.begin(), sorted.end(), [](const OptionEntry& a, const OptionEntry& b) {
        return a.order != b.order ? a.order < b.order : a.index < b.index;
    });
    std::vector<const HostOption*> out;
    for (const OptionEntry& e : sorted)
        out.push_back(e.option);
    return out;
}

} // namespace

HostOptionTable::HostOptionTable(const HostOption* options, size_t count, int order)
{
    for (size_t i = 0; i < count; i++)
        Options().push_back({&options[i], order, Options().size()});
}

HostStep::HostStep(const char* name, Phase phase, int order, int (*run)(HostRun&))
{
    Steps().push_back({name, phase, order, run});
}

int ParseHostOptions(int argc, char** argv, HostSettings* settings)
{
    const std::vector<const HostOption*> options = SortedOptions();
    for (int i = 1; i < argc; ++i)
    {
        const char* a = argv[i];
        const HostOption* found = nullptr;
        for (const HostOption* o : options)
            if (!std::strcmp(o->name, a))
                found = o;
        if (!found)
        {
            std::fprintf(stderr, "hvphone-host: unknown option \"%s\" (see --help)\n", a);
            return kExitUsage;
        }
        const char* arg = nullptr;
        if (found->argument)
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "hvphone-host: %s needs %s (see --help)\n", found->name,
                             found->argument);
                return kExitUsage;
            }
            arg = argv[++i];
        }
        int rc = found->handler(*settings, arg);
        if (rc != kExitOk)
            return rc;
    }
    return kExitOk;
}

std::string HostOptionsHelp()
{
    std::string out;
    for (const HostOption* o : SortedOptions())
    {
        std::string head = std::string("  ") + o->name + (o->argument ? std::string(" ") + o->argument : "");
        const std::string indent(19, ' ');
        if (head.size() + 1 > indent.size())
            head += "\n" + indent;
        else
            head.resize(indent.size(), ' ');
        out += head;
        for (const char* p = o->help; *p; ++p)
        {
            out += *p;
            if (*p == '\n')
                out += indent;
        }
        out += "\n";
    }
    return out;
}

int RunHostSteps(HostStep::Phase phase, HostRun& run)
{
    std::vector<StepEntry> steps;
    for (const StepEntry& s : Steps())
        if (s.phase == phase)
            steps.push_back(s);
    std::stable_sort(steps.begin(), steps.end(),
                     [](const StepEntry& a, const StepEntry& b) { return a.order < b.order; });
    for (const StepEntry& s : steps)
    {
        int rc = s.run(run);
        if (rc != kExitOk)
            return rc;
    }
    return kExitOk;
}

std::vector<std::string> SplitAtCommas(const std::string& text)
{
    std::vector<std::string> pieces;
    size_t at = 0;
    while (true)
    {
        const size_t comma = text.find(',', at);
        pieces.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            return pieces;
        at = comma + 1;
    }
}

bool ParseUnsigned(const char* text, unsigned long low, unsigned long high, unsigned long* value)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!end || *end || !*text || *text == '-' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool ParseUnsignedList(const std::string& text, size_t most, const unsigned long* low,
                       const unsigned long* high, unsigned long* values)
{
    const std::vector<std::string> pieces = SplitAtCommas(text);
    if (pieces.size() > most)
        return false;
    for (size_t n = 0; n < pieces.size(); n++)
    {
        if (!ParseUnsigned(pieces[n].c_str(), low[n], high[n], &values[n]))
            return false;
    }
    return true;
}

int ParseMilliseconds(const char* option, const char* arg, unsigned long* ms)
{
    if (!ParseUnsigned(arg, 1, 3600000, ms))
    {
        std::fprintf(stderr, "hvphone-host: %s needs milliseconds (1 to 3600000), not \"%s\"\n", option, arg);
        return kExitUsage;
    }
    return kExitOk;
}

} // namespace hvhost
