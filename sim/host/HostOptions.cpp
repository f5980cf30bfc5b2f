// The host program's option and step tables (see HostOptions.h).
#include "HostOptions.h"

#include <algorithm>
#include <cstdio>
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

} // namespace hvhost
