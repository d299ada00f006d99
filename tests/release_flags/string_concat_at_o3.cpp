// The code GCC 12 warns about wrongly at -O3 (-Wrestrict inside libstdc++'s
// inlined operator+): a list of numbers joined by commas, as the tool and
// the file writers build their texts.
#include <string>
#include <vector>

std::string JoinedForTheReleaseFlagsProbe(const std::vector<unsigned>& numbers) {
    std::string joined;
    for (unsigned n : numbers) joined += (joined.empty() ? "" : ",") + std::to_string(n);
    return joined;
}
