#pragma once
// The panel's entry: its records, its background loops and its listener, started together.
#include <chrono>
#include <string>

#include "panel/monitor.h"

namespace qvk {

// Starts the panel from data_dir: token, accounts, shared records, background threads, then
// the listener on this thread. Never returns.
[[noreturn]] void run_panel(const std::string& data_dir, std::chrono::milliseconds sampler_pause = kSamplerPause);

}  // namespace qvk
