// The shell expands wildcards before the program starts: nothing is left to do.
#include "platform.h"

void plat_expand_wildcards(std::vector<std::string> *) {}

bool plat_unmatched_pattern(const char *)
{
    return false;
}
