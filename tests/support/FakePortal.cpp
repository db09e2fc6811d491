/*
 * Runs a Python script as a child process and talks to it in lines of text: a command out, a reply
 * back.
 */
#include "FakePortal.h"

namespace qvtest
{
FakePortal::FakePortal(const PrivateSessionBus& bus, bool silent, const std::vector<std::string>& values)
    : program([&] {
          std::vector<std::string> argv { "/usr/bin/python3", QV_FAKE_PORTAL_SCRIPT, bus.address(), silent ? "silent" : "answer" };
          argv.insert(argv.end(), values.begin(), values.end());
          return argv;
      }())
{
    // Waits for the script's first line; any other text leaves isReady() false without throwing.
    ready = program.readLine(15000) == "ready";
}

bool FakePortal::set(const std::string& space, const std::string& key, const std::string& typedValue)
{
    return program.sendLine("set " + space + " " + key + " " + typedValue) && program.readLine() == "ok";
}
} // namespace qvtest
