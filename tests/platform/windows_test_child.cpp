// A program for the process tests: runs the steps its arguments name, in order.
//   args <a>...       writes each following argument, UTF-8, each ended by a NUL byte; then exits 0
//   print <text>      writes text to standard output; eprint <text> to standard error
//   zeros <count>     writes count zero bytes to standard output
//   close-stdout      closes standard output
//   sleep <ms>        sleeps
//   grandchild <file> starts this program sleeping 30 s, writes its process id into file
//   exit <code>       exits with code
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();
    return text;
}

void write(DWORD stream, const std::string& bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void start_grandchild(const wchar_t* pid_file) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 30000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &started))
        std::exit(90);
    const std::string pid = std::to_string(started.dwProcessId);
    HANDLE file = CreateFileW(pid_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring step = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : L"";
        if (step == L"args") {
            std::string out;
            for (int k = i + 1; k < argc; ++k) out += utf8(argv[k]) + '\0';
            write(STD_OUTPUT_HANDLE, out);
            return 0;
        }
        if (step == L"close-stdout") {
            CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
            continue;
        }
        ++i;
        if (step == L"print") write(STD_OUTPUT_HANDLE, utf8(value));
        else if (step == L"eprint") write(STD_ERROR_HANDLE, utf8(value));
        else if (step == L"zeros") write(STD_OUTPUT_HANDLE, std::string(std::wcstoull(value, nullptr, 10), '\0'));
        else if (step == L"sleep") Sleep(static_cast<DWORD>(std::wcstoul(value, nullptr, 10)));
        else if (step == L"grandchild") start_grandchild(value);
        else if (step == L"exit") return static_cast<int>(std::wcstol(value, nullptr, 10));
        else return 99;
    }
    return 0;
}
