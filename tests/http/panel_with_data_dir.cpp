// qvk-panel with its data directory given as the one argument, for start-up tests.
#include <cstdlib>
#include <exception>

#include "panel/lib.h"
#include "panel/log.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        qvk::run_panel(argv[1]);
    } catch (const std::exception& e) {
        qvk::log_line(std::string(e.what()) + "\n");
    }
    return 101;
}
