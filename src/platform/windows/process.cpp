#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "platform/common/captured_output.h"
#include "platform/random.h"
#include "platform/thread.h"
#include "platform/windows/command_line.h"
#include "platform/windows/error.h"
#include "platform/windows/native.h"
#include "platform/windows/program_search.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace {

using windows::Handle;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPipeNameRandomBytes = 8;

DWORD milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

std::wstring random_hex(std::size_t bytes) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring hex;
    for (const unsigned char byte : secure_random_bytes(bytes)) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

struct CapturePipe {
    Handle read;   // the panel's end, for overlapped reads
    Handle write;  // the child's end, inheritable
};

// Anonymous pipes cannot be read with a time-out, so the panel's end is a named pipe of its own:
// one instance, local clients only, a name no other process can guess and take first.
std::variant<CapturePipe, std::string> capture_pipe() {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\qvk-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + random_hex(kPipeNameRandomBytes);
    CapturePipe pipe;
    pipe.read = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                        kPipeChunk, 0, nullptr));
    if (!pipe.read.valid()) return windows::last_error_text();
    SECURITY_ATTRIBUTES child_side = inheritable();
    pipe.write = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &child_side, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.write.valid()) return windows::last_error_text();
    return pipe;
}

// The standard streams a child starts with: the null device unless captured.
struct ChildStreams {
    Handle null_device;
    CapturePipe out;
    CapturePipe err;

    HANDLE output() const { return out.write.valid() ? out.write.get() : null_device.get(); }
    HANDLE error() const { return err.write.valid() ? err.write.get() : null_device.get(); }
    // The handles the child inherits, each once.
    std::vector<HANDLE> inherited() const {
        std::vector<HANDLE> handles{null_device.get()};
        for (const HANDLE handle : {output(), error()})
            if (std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
        return handles;
    }
};

std::variant<ChildStreams, std::string> child_streams(const SpawnOptions& options) {
    ChildStreams streams;
    SECURITY_ATTRIBUTES child_side = inheritable();
    streams.null_device = Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             &child_side, OPEN_EXISTING, 0, nullptr));
    if (!streams.null_device.valid()) return windows::last_error_text();
    const std::pair<bool, CapturePipe*> captures[] = {{options.capture_stdout, &streams.out},
                                                      {options.capture_stderr, &streams.err}};
    for (const auto& [wanted, pipe] : captures) {
        if (!wanted) continue;
        auto made = capture_pipe();
        if (auto* error = std::get_if<std::string>(&made)) return *error;
        *pipe = std::move(std::get<CapturePipe>(made));
    }
    return streams;
}

// The attribute that limits what a child inherits to the handles given.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = windows::last_error_text();
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            error_ = windows::last_error_text();
    }
    ~InheritedHandles() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    // The error of the set-up; empty when the list is ready.
    const std::string& error() const { return error_; }

private:
    std::vector<HANDLE> handles_;  // read by CreateProcessW, so kept as long as the list
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    std::string error_;
};

// The exit code once the process has ended within timeout, nullopt while it runs, -1 when
// neither can be told.
std::optional<int> exit_within(HANDLE process, DWORD timeout) {
    const DWORD rc = WaitForSingleObject(process, timeout);
    if (rc == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    if (rc != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

void end_tree(const Native::Process& process) {
    if (process.job.valid()) TerminateJobObject(process.job.get(), kExitEndedByForce);
    else TerminateProcess(process.process.get(), kExitEndedByForce);
}

// Closing a job leaves its processes running, so a tree that ends with its child is terminated
// first.
void close_after_exit(std::unique_ptr<Native::Process>& process) {
    if (process->end_tree_at_exit && process->job.valid()) TerminateJobObject(process->job.get(), kExitEndedByForce);
    process.reset();
}

// One captured stream read by overlapped reads, so that both streams and the limit can be waited
// for at once.
class StreamReader {
public:
    enum class Step { Read, Ended, Capped };

    StreamReader(HANDLE pipe, std::string& sink) : pipe_(pipe), sink_(sink) {
        if (pipe_ == nullptr) return;
        event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        buffer_ = std::make_unique_for_overwrite<char[]>(kPipeChunk);
        if (!event_.valid()) pipe_ = nullptr;
    }
    ~StreamReader() {
        if (!pending_) return;
        // The read must be over before its buffer and OVERLAPPED go.
        CancelIoEx(pipe_, &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(pipe_, &overlapped_, &ignored, TRUE);
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Starts a read unless one is under way; false once the stream has ended.
    bool start() {
        if (pipe_ == nullptr) return false;
        if (pending_) return true;
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        if (!ReadFile(pipe_, buffer_.get(), kPipeChunk, nullptr, &overlapped_) && GetLastError() != ERROR_IO_PENDING) {
            pipe_ = nullptr;
            return false;
        }
        pending_ = true;
        return true;
    }
    HANDLE event() const { return event_.get(); }
    bool done() const { return pending_ && WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

    // Takes what the finished read brought.
    Step finish() {
        pending_ = false;
        DWORD got = 0;
        if (!GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
            pipe_ = nullptr;  // the last writer has gone
            return Step::Ended;
        }
        return append_capped(sink_, buffer_.get(), got) ? Step::Read : Step::Capped;
    }

private:
    HANDLE pipe_;
    std::string& sink_;
    Handle event_;
    std::unique_ptr<char[]> buffer_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// Reads both streams to their end; stops early at the deadline or the cap, marking the result.
void read_streams(StreamReader (&readers)[2], Clock::time_point deadline, CommandResult& result) {
    for (;;) {
        HANDLE events[2];
        DWORD count = 0;
        for (auto& reader : readers)
            if (reader.start()) events[count++] = reader.event();
        if (count == 0) return;
        const DWORD rc = WaitForMultipleObjects(count, events, FALSE, milliseconds_until(deadline));
        if (rc == WAIT_TIMEOUT) {
            result.timed_out = true;
            return;
        }
        if (rc >= WAIT_OBJECT_0 + count) return;
        // Each finished read is taken, so a busy stream cannot starve the other.
        for (auto& reader : readers) {
            if (reader.done() && reader.finish() == StreamReader::Step::Capped) {
                result.output_capped = true;
                return;
            }
        }
    }
}

}  // namespace

std::optional<int> Child::try_wait() {
    if (!process_) return -1;
    auto code = exit_within(process_->process.get(), 0);
    if (code) close_after_exit(process_);
    return code;
}

int Child::wait() {
    if (!process_) return -1;
    const int code = exit_within(process_->process.get(), INFINITE).value_or(-1);
    close_after_exit(process_);
    return code;
}

void Child::end_by_force() {
    if (process_) end_tree(*process_);
}

// Closing the handles is all a release takes: Windows leaves nothing of an ended process behind.
void Child::release() { process_.reset(); }

std::variant<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                       const SpawnOptions& options) {
    const auto path = windows::search_program(windows::to_wide(program));
    if (!path) return windows::error_text(ERROR_FILE_NOT_FOUND);
    auto made = child_streams(options);
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    ChildStreams& streams = std::get<ChildStreams>(made);

    Handle job;
    if (options.own_process_tree) {
        job = Handle(CreateJobObjectW(nullptr, nullptr));
        if (!job.valid()) return windows::last_error_text();
    }
    InheritedHandles inherited(streams.inherited());
    if (!inherited.error().empty()) return inherited.error();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.null_device.get();
    startup.StartupInfo.hStdOutput = streams.output();
    startup.StartupInfo.hStdError = streams.error();
    startup.lpAttributeList = inherited.get();

    std::wstring line = windows::command_line(*path, args);
    // Suspended until it is in its job, so that nothing it starts can escape the tree.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &started))
        return windows::last_error_text();
    Native::Process process{Handle(started.hProcess), std::move(job), std::move(streams.out.read),
                           std::move(streams.err.read), options.own_process_tree && options.end_tree_at_exit};
    const Handle thread(started.hThread);
    if ((process.job.valid() && !AssignProcessToJobObject(process.job.get(), process.process.get())) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        std::string error = windows::last_error_text();
        TerminateProcess(process.process.get(), kExitEndedByForce);
        return error;
    }
    Child child;
    Native::adopt_process(child, std::move(process));
    return child;
}

// Windows has no request to stop that every program hears, so waiting out the grace would only
// leave the tree downloading after the cancel has been answered: the tree ends at once.
void stop_tree_gently(Child child, std::chrono::milliseconds) {
    Native::Process* owned = Native::process(child);
    if (owned == nullptr) return;
    end_tree(*owned);
    child.release();
}

bool find_program(const std::string& name) { return windows::search_program(windows::to_wide(name)).has_value(); }

bool runs_shell_scripts() { return false; }

bool collect_run(Child& child, std::chrono::steady_clock::time_point deadline, CommandResult& result) {
    Native::Process& process = *Native::process(child);
    {
        StreamReader readers[2] = {{process.out.get(), result.out}, {process.err.get(), result.err}};
        read_streams(readers, deadline, result);
    }
    process.out.reset();
    process.err.reset();
    // A program may close its output and still run: the limit holds for its exit too.
    if (!result.timed_out && !result.output_capped) {
        if (auto code = exit_within(process.process.get(), milliseconds_until(deadline))) {
            child.release();
            result.exit_code = *code;
            return true;
        }
        result.timed_out = true;
    }
    return false;
}

}  // namespace qvk::platform
