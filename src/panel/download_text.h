#pragma once
// The texts the download status shows for sizes and remaining times.
#include <cstdint>
#include <string>

namespace qvk {

// Bytes below 1024 as "N B", else one decimal in KB, MB, GB or TB (steps of 1024).
std::string human_size(std::uint64_t bytes);
// "—" for 0, else seconds, minutes and seconds, or hours and minutes in Chinese units.
std::string eta_text(std::uint64_t seconds);

}  // namespace qvk
