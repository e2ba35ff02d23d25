/*
 * Each constant is a standard HTTP status number; reason_phrase in http.cpp gives each of these
 * nine its phrase and any other value "Unknown".
 */
#pragma once
// The status codes the panel answers with.
#include <cstdint>

namespace qvk {

inline constexpr std::uint16_t kStatusOk = 200;
inline constexpr std::uint16_t kStatusBadRequest = 400;
inline constexpr std::uint16_t kStatusUnauthorized = 401;
inline constexpr std::uint16_t kStatusForbidden = 403;
inline constexpr std::uint16_t kStatusNotFound = 404;
inline constexpr std::uint16_t kStatusMethodNotAllowed = 405;
inline constexpr std::uint16_t kStatusTooManyRequests = 429;
inline constexpr std::uint16_t kStatusInternalServerError = 500;
inline constexpr std::uint16_t kStatusServiceUnavailable = 503;

}  // namespace qvk
