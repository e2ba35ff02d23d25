// qvk-panel with its data directory given as the first argument, for start-up tests; a second
// argument sets the sampler's pause in milliseconds, so that the history grows quickly.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "panel/fatal.h"
#include "panel/panel.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    std::chrono::milliseconds sampler_pause = qvk::kSamplerPause;
    if (argc == 3) {
        unsigned ms = 0;
        const char* end = argv[2] + std::strlen(argv[2]);
        if (std::from_chars(argv[2], end, ms).ptr != end) return 2;
        sampler_pause = std::chrono::milliseconds(ms);
    }
    qvk::run_or_fatal([&] { qvk::run_panel(argv[1], sampler_pause); });
}
