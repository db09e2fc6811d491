#pragma once

#include <cstdlib>
#include <string>

namespace qvtest
{
/** Sets an environment variable (unsets it for a null value) for one scope and puts the
    old value back, or unsets it again when it had none. */
struct ScopedEnv
{
    std::string name;
    std::string previous;
    bool had = false;

    ScopedEnv(const char* variable, const char* value) : name(variable)
    {
        if (const char* old = std::getenv(variable))
        {
            had = true;
            previous = old;
        }
        value == nullptr ? ::unsetenv(variable) : ::setenv(variable, value, 1);
    }
    ~ScopedEnv() { had ? ::setenv(name.c_str(), previous.c_str(), 1) : ::unsetenv(name.c_str()); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};
} // namespace qvtest
