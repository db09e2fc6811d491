/*
 * Forks spinning children in the constructor, then kills and reaps them in the destructor through
 * the process ids kept in between.
 */
#include "BusyProcesses.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qvbench
{
BusyProcesses::BusyProcesses(int count)
{
    // Taken before the fork: a child whose parent died before prctl took effect sees another
    // parent id and exits.
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            // Only system calls and a plain loop here: the bench may already run threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            // SCHED_OTHER requires priority 0; this drops a real-time policy inherited from the
            // bench.
            const sched_param normal {};
            ::sched_setscheduler(0, SCHED_OTHER, &normal);
            // volatile keeps the compiler from removing the loop's work.
            volatile double x = 1.0;
            for (;;)
                x = x * 1.0000001 + 1.0e-9;
        }
        if (pid < 0)
        {
            // Children already started are kept, so size() can be below count.
            std::perror("fork (busy process)");
            break;
        }
        pids.push_back(pid);
    }
}

BusyProcesses::~BusyProcesses()
{
    for (const pid_t pid : pids)
        ::kill(pid, SIGKILL);
    for (const pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);
}
} // namespace qvbench
