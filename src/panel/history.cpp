/*
 * Keeps the newest snapshot texts in a ring, oldest first, and after every push rebuilds one
 * shared JSON array of them for readers to take without rejoining.
 */
#include "panel/history.h"

#include <utility>

namespace qvk {

void SnapshotHistory::push(std::string snapshot_text) {
    if (texts_.size() < kHistoryCapacity) {
        texts_.push_back(std::move(snapshot_text));
    } else {
        texts_[front_] = std::move(snapshot_text);
        front_ = (front_ + 1) % texts_.size();
    }
    rejoin();
}

void SnapshotHistory::rejoin() {
    // Two brackets plus a comma between neighbours: three texts of 5 bytes reserve 2 + 2 + 15 =
    // 19.
    std::size_t length = 2 + (texts_.empty() ? 0 : texts_.size() - 1);
    for (const auto& text : texts_) length += text.size();
    std::string out;
    out.reserve(length);
    out.push_back('[');
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(at(i));
    }
    out.push_back(']');
    // A new shared string replaces the old one, so earlier holders keep their bytes.
    joined_ = std::make_shared<const std::string>(std::move(out));
}

SnapshotHistory new_history() { return SnapshotHistory(); }

}  // namespace qvk
