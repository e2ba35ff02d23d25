// Stand-ins for nvidia-smi.exe, aria2c.exe and curl.exe in the Windows panel tests; which one is
// chosen when it is built (QVK_STUB_NAME).
//   nvidia-smi: prints the file named by QVK_STUB_NVIDIA_SMI_FILE.
//   curl -I...: prints headers with "Content-Length: <QVK_STUB_SIZE>".
//   aria2c and curl downloads: a child of the stub writes QVK_STUB_SIZE bytes into each file the
//   arguments name (curl: -o or the url/output pairs of -K; aria2c: -d with -o or the out= lines
//   of -i), QVK_STUB_RATE bytes a second; the stub then exits with QVK_STUB_EXIT. With
//   QVK_STUB_LEAVE_WRITER=1 it exits so at once, leaving its child writing, as a killed engine
//   would.
// With QVK_STUB_ARGUMENTS set, each start appends its arguments to the file it names, one a line,
// then an empty line. Built with QVK_STUB_ANSI the entry point is main: the system then hands it
// its command line in the ANSI code page, as it does to an engine built that way, and the
// arguments are logged as those bytes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string utf8(const std::wstring& text) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string env(const wchar_t* name, const std::string& fallback = "") {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    return length == 0 || length >= 4096 ? fallback : utf8(value);
}

std::uint64_t env_number(const wchar_t* name, std::uint64_t fallback) {
    const std::string text = env(name);
    return text.empty() ? fallback : std::stoull(text);
}

std::string read_file(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void print(const std::string& bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The value of a line `key = "value"` in a curl config file, escapes undone.
std::string config_value(const std::string& line) {
    std::string out;
    const std::size_t open = line.find('"');
    for (std::size_t i = open + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out.push_back(line[i]);
    }
    return out;
}

std::string after(const std::vector<std::string>& args, const std::string& option) {
    auto it = std::find(args.begin(), args.end(), option);
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

std::string joined(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "\\" + name; }

std::vector<std::string> outputs(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    if (std::string(QVK_STUB_NAME) == "curl") {
        if (auto config = after(args, "-K"); !config.empty()) {
            for (const auto& line : lines(read_file(config))) {
                if (line.starts_with("output = ")) files.push_back(config_value(line));
            }
        } else {
            files.push_back(after(args, "-o"));
        }
        return files;
    }
    const std::string dir = after(args, "-d");
    if (auto list = after(args, "-i"); !list.empty()) {
        for (const auto& line : lines(read_file(list))) {
            if (line.starts_with("  out=")) files.push_back(joined(dir, line.substr(6)));
        }
    } else {
        files.push_back(joined(dir, after(args, "-o")));
    }
    return files;
}

void write_slowly(const std::vector<std::string>& files) {
    const std::uint64_t size = env_number(L"QVK_STUB_SIZE", 0);
    const std::uint64_t step = std::max<std::uint64_t>(env_number(L"QVK_STUB_RATE", 1 << 20) / 10, 1);
    for (const auto& file : files) {
        std::ofstream out(std::filesystem::path(wide(file)), std::ios::binary);
        for (std::uint64_t written = 0; written < size;) {
            const std::uint64_t chunk = std::min(step, size - written);
            out.write(std::string(chunk, 'x').data(), static_cast<std::streamsize>(chunk));
            out.flush();
            written += chunk;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// The writing is done by a child, so ending only the stub would leave the files growing.
int run_writer_child() {
    std::wstring line = GetCommandLineW();
    SetEnvironmentVariableW(L"QVK_STUB_WRITER", L"1");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &child))
        return 90;
    if (env(L"QVK_STUB_LEAVE_WRITER") != "1") WaitForSingleObject(child.hProcess, INFINITE);
    return static_cast<int>(env_number(L"QVK_STUB_EXIT", 0));
}

void log_arguments(const std::vector<std::string>& raw) {
    const std::string log = env(L"QVK_STUB_ARGUMENTS");
    if (log.empty() || env(L"QVK_STUB_WRITER") == "1") return;
    std::ofstream out(std::filesystem::path(wide(log)), std::ios::binary | std::ios::app);
    for (const auto& arg : raw) out << arg << '\n';
    out << '\n';
}

#ifdef QVK_STUB_ANSI
std::wstring from_ansi(const std::string& text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}
#endif

int run(const std::vector<std::string>& args) {
    const std::string name = QVK_STUB_NAME;
    if (name == "nvidia-smi") {
        print(read_file(env(L"QVK_STUB_NVIDIA_SMI_FILE")));
        return 0;
    }
    if (name == "curl" && std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-sIL"; })) {
        print("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(env_number(L"QVK_STUB_SIZE", 0)) + "\r\n\r\n");
        return 0;
    }
    if (env(L"QVK_STUB_WRITER") == "1") {
        write_slowly(outputs(args));
        return 0;
    }
    return run_writer_child();
}

}  // namespace

#ifdef QVK_STUB_ANSI
int main(int argc, char** argv) {
    std::vector<std::string> raw(argv + 1, argv + argc);
    log_arguments(raw);
    std::vector<std::string> args;
    for (const auto& arg : raw) args.push_back(utf8(from_ansi(arg)));
    return run(args);
}
#else
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    log_arguments(args);
    return run(args);
}
#endif
