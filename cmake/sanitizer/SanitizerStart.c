// Loaded into a program that was not built with the sanitizers (a foreign host that loads our
// sanitized plug-in, next to clang's shared runtime): starts the runtime before any library's
// constructor runs, as the preinit entry linked into our own programs does. Left to start on
// the first malloc() instead, the runtime starts wherever that call happens, and it may
// happen inside glibc with one of its locale locks held for writing (p11-kit's newlocale(),
// a bindtextdomain()): the runtime's start calls dlerror(), which takes that lock again and
// releases it, and every later writer of that lock then waits for ever. The library is built
// with -z initfirst, so the loader runs this constructor before every other one.

void __asan_init(void);

__attribute__((constructor)) static void startSanitizerRuntime(void)
{
    __asan_init();
}
