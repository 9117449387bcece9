// The machine's name, as metrics label their figures with it.
#pragma once

#include <string>

// gethostname; "localhost" when there is none.
std::string HostName();
