/*
 * Hands each log line, whole, to the platform's standard-error writer.
 */
#include "panel/log.h"

#include "platform/standard_error.h"

namespace qvk {

void log_line(std::string_view text) { platform::write_standard_error(text); }

}  // namespace qvk
