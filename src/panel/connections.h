#pragma once
// WaitingConnections: the connections of an accept loop that still wait for their request,
// longest waiting first, so that the loop can end one to make room for a new connection.
#include <list>
#include <mutex>
#include <utility>

#include "platform/socket.h"

namespace qvk {

class WaitingConnections {
    struct Entry {
        const platform::Socket* socket;
        bool ended = false;  // shut down by the table; its thread has yet to see it
    };

public:
    WaitingConnections() = default;
    WaitingConnections(const WaitingConnections&) = delete;
    WaitingConnections& operator=(const WaitingConnections&) = delete;

    // A connection's place in the table, held by the thread that owns its socket. It leaves
    // before the socket closes, so the table never touches a closed (or reused) socket.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept
            : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_) {}
        Place& operator=(Place&& other) noexcept {
            if (this != &other) {
                leave();
                table_ = std::exchange(other.table_, nullptr);
                entry_ = other.entry_;
            }
            return *this;
        }
        ~Place() { leave(); }

        // The request has been read (or never will be): the table no longer ends it.
        void leave() noexcept {
            if (WaitingConnections* table = std::exchange(table_, nullptr)) {
                std::lock_guard lock(table->mutex_);
                table->entries_.erase(entry_);
            }
        }

    private:
        friend class WaitingConnections;
        Place(WaitingConnections* table, std::list<Entry>::iterator entry) : table_(table), entry_(entry) {}
        WaitingConnections* table_ = nullptr;
        std::list<Entry>::iterator entry_{};
    };

    // socket must stay where it is, open, until the Place is gone.
    Place enter(const platform::Socket& socket) {
        std::lock_guard lock(mutex_);
        return Place(this, entries_.insert(entries_.end(), Entry{&socket}));
    }

    // Whether a connection waits that end_longest_waiting would end.
    bool any_waiting() {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_)
            if (!entry.ended) return true;
        return false;
    }

    // Shuts the longest-waiting connection down, without a word to its client; its thread sees
    // the end of the stream and closes it. false when none waits.
    bool end_longest_waiting() {
        std::lock_guard lock(mutex_);
        for (Entry& entry : entries_) {
            if (entry.ended) continue;
            entry.ended = true;
            platform::shutdown_both(*entry.socket);
            return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::list<Entry> entries_;  // in the order they entered
};

}  // namespace qvk
