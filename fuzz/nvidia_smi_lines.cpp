// The GPU entries read from nvidia-smi's comma-separated lines.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "panel/monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // run_command hands over decoded, trimmed text.
    std::string text = qvk::fuzz::decoded(data, size);
    qvk::Json gpus = qvk::gpu_entries(qvk::trim_unicode_space(text));
    if (!gpus.is_array()) std::abort();
    (void)qvk::dump_json(gpus);
    return 0;
}
