#pragma once

#include <sys/types.h>

#include <vector>

namespace qvbench
{
/** Other work beside a bench, as a DAW's machine runs it: `count` processes of one thread
    each, at normal priority (SCHED_OTHER, whatever the bench itself runs at), spinning until
    this object goes. They are killed then, and by the kernel when the bench dies. */
class BusyProcesses
{
public:
    explicit BusyProcesses(int count);
    ~BusyProcesses();

    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    /** How many are spinning. */
    int size() const { return static_cast<int>(pids.size()); }

private:
    std::vector<pid_t> pids;
};
} // namespace qvbench
