#pragma once
// Shared<T>: one record behind its own mutex, shared by reference counting.
// A holder that leaves the lock by an exception poisons the record: every later lock()
// throws PoisonedLock, so the taking thread ends instead of working on half-changed data.
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qvk {

struct PoisonedLock : std::runtime_error {
    PoisonedLock() : std::runtime_error("shared record poisoned by a failed holder") {}
};

template <class T>
class Shared {
    struct Cell {
        template <class... Args>
        explicit Cell(Args&&... args) : value(std::forward<Args>(args)...) {}
        std::mutex mutex;
        bool poisoned = false;
        T value;
    };

public:
    class Guard {
    public:
        explicit Guard(Cell& cell) : cell_(cell), exceptions_(std::uncaught_exceptions()) {
            cell_.mutex.lock();
            if (cell_.poisoned) {
                cell_.mutex.unlock();
                throw PoisonedLock();
            }
        }
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) cell_.poisoned = true;
            cell_.mutex.unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        T& operator*() const { return cell_.value; }
        T* operator->() const { return &cell_.value; }

    private:
        Cell& cell_;
        int exceptions_;
    };

    template <class... Args>
    static Shared make(Args&&... args) {
        Shared s;
        s.cell_ = std::make_shared<Cell>(std::forward<Args>(args)...);
        return s;
    }

    Guard lock() const { return Guard(*cell_); }
    explicit operator bool() const { return static_cast<bool>(cell_); }

private:
    std::shared_ptr<Cell> cell_;
};

}  // namespace qvk
