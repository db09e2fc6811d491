// Linked into every program and module of a sanitized build (QV_SANITIZE): the options and
// suppressions the sanitizers' runtimes start with, so that a test run by hand, an engine a
// test script starts with an environment of its own and the host that loads the plug-in all
// judge alike. A variable in the environment (UBSAN_OPTIONS, LSAN_OPTIONS, ...) still wins
// for the options it names.

extern "C" {
// UBSan's checks are built to recover: without halt_on_error a report would only be printed
// and the program would go on and pass. Its suppressions file lists what lies in code that is
// not ours.
__attribute__((visibility("default"), used)) const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1:suppressions=" QV_UBSAN_SUPPRESSIONS;
}

// Memory that libraries of the system keep for the life of the process by design, never
// freed, whose stacks end inside those libraries (built without frame pointers, so the
// unwinder stops there and no frame of ours is ever seen):
// - GLib's first block of quark names, which it leaves behind, on purpose, when a program
//   with as many quarks as GStreamer has grows the table (lock-free lookups read old blocks);
// - glibc's locale path list, which newlocale() keeps when LOCPATH names a folder (the
//   tests' compiled locale with a decimal comma).
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so.0\n"
           "leak:argz_add_sep\n";
}
}
