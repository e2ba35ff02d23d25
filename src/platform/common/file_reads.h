#pragma once
// Whole-file reads in both layers alike: a chunk at a time, into a buffer on the heap, since the
// thread that reads may keep a small stack.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/file.h"

namespace qvk::platform {

inline constexpr std::size_t kFileChunk = 65536;

// The bytes read_some(buffer, size) gives until it reads 0 bytes; it gives the count of bytes
// read, or the error text, which ends the read as unreadable.
template <class ReadSome>
[[nodiscard]] FileContents read_to_end(ReadSome read_some) {
    FileContents contents{FileStatus::Read, {}, {}};
    const auto buffer = std::make_unique_for_overwrite<char[]>(kFileChunk);
    for (;;) {
        std::variant<std::size_t, std::string> got = read_some(buffer.get(), kFileChunk);
        if (auto* error = std::get_if<std::string>(&got)) return {FileStatus::Unreadable, {}, std::move(*error)};
        const std::size_t count = std::get<std::size_t>(got);
        if (count == 0) return contents;
        contents.bytes.append(buffer.get(), count);
    }
}

}  // namespace qvk::platform
