#pragma once
// The snapshot history: a ring of the latest snapshots' texts and their joined array.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qvk {

inline constexpr std::size_t kHistoryCapacity = 300;

// The last kHistoryCapacity snapshots, oldest first, each kept as its compact JSON text so
// that the history answer is a join rather than a re-serialisation of every snapshot.
class SnapshotHistory {
public:
    SnapshotHistory() { texts_.reserve(kHistoryCapacity); }

    // Appends at the back; a full ring first drops its oldest snapshot.
    void push(std::string snapshot_text);
    std::size_t size() const { return texts_.size(); }
    // i = 0 is the oldest.
    const std::string& at(std::size_t i) const { return texts_[(front_ + i) % texts_.size()]; }
    // The JSON array of every kept snapshot, oldest first: the bytes dump_json gives for it.
    // Joined once per push, so that answers share it instead of joining 300 texts each.
    std::shared_ptr<const std::string> joined_text() const { return joined_; }

private:
    void rejoin();

    std::vector<std::string> texts_;  // never grows past the room reserved at creation
    std::size_t front_ = 0;           // index of the oldest once the ring has wrapped
    std::shared_ptr<const std::string> joined_ = std::make_shared<const std::string>("[]");
};

SnapshotHistory new_history();

}  // namespace qvk
