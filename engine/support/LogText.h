#pragma once

#include <string>
#include <string_view>

/** Text from outside (device names, titles, request fields) made safe for one log line:
    control characters (C0, DEL and the C1 range) become '?', so no peer can end the line
    early or send escape sequences to a terminal. */
std::string logSafe(std::string_view text);
