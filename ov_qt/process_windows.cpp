// Child processes and process services on Windows. Built on Windows only.
#include <windows.h>
// shellapi.h needs what windows.h declares.
#include <shellapi.h>

#include <system_error>
#include <utility>

#include "ov_qt/platform.hpp"
#include "ov_qt/process.hpp"

namespace ov_qt {

namespace {

// Converts in two passes: the first call measures the length in wide characters and the second
// fills the buffer. Empty text returns early.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

// One argument quoted by the rules CommandLineToArgvW reads back.
std::wstring quote(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// id_ holds the process HANDLE as an integer, and -1 marks no process.
HANDLE handle_of(std::int64_t id) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
}

// Console handlers run on a thread of their own; the main thread sleeps on this event.
HANDLE interrupted = nullptr;
BOOL WINAPI on_console_event(DWORD type) {
    // Only Ctrl+C is taken. Other console events return FALSE and pass to the next handler.
    if (type != CTRL_C_EVENT) return FALSE;
    SetEvent(interrupted);
    return TRUE;
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv) {
    std::wstring command;
    // Every argument, argv[0] included, is quoted and joined with single spaces.
    for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + quote(widen(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;  // no console window of the module shows
    PROCESS_INFORMATION info{};
    // bInheritHandles FALSE: none of our handles reach the child.
    if (!CreateProcessW(widen(argv[0]).c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
        throw std::system_error(int(GetLastError()), std::system_category(),
                                "cannot start " + argv[0]);
    }
    // Only the process handle is kept, so the thread handle is closed at once.
    CloseHandle(info.hThread);
    return ChildProcess(reinterpret_cast<intptr_t>(info.hProcess));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)), exited_(other.exited_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Closes the handle it holds before taking the other's. The self check keeps it from closing
    // the handle it is about to keep.
    if (this != &other) {
        if (id_ != -1) CloseHandle(handle_of(id_));
        id_ = std::exchange(other.id_, -1);
        exited_ = other.exited_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (id_ != -1) CloseHandle(handle_of(id_));
}

bool ChildProcess::running() {
    if (id_ == -1 || exited_) return false;
    // A zero timeout tests for exit without blocking.
    if (WaitForSingleObject(handle_of(id_), 0) == WAIT_TIMEOUT) return true;
    exited_ = true;
    return false;
}

void ChildProcess::terminate() {
    // There is no request to end here: the process is ended at once with exit code 1.
    if (id_ != -1 && !exited_) TerminateProcess(handle_of(id_), 1);
}

void ChildProcess::wait() {
    if (id_ == -1 || exited_) return;
    WaitForSingleObject(handle_of(id_), INFINITE);
    exited_ = true;
}

Environment current_environment() {
    Environment env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            const std::wstring item(p);
            // Searching from index 1 keeps entries such as "=C:=C:\dir" whole in their name, which
            // starts with '='.
            const auto eq = item.find(L'=', 1);  // "=C:" style entries start with '='
            if (eq == std::wstring::npos) continue;
            const auto narrow = [](const std::wstring& w) {
                const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0,
                                                  nullptr, nullptr);
                std::string out(n, '\0');
                WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr,
                                    nullptr);
                return out;
            };
            env.emplace(narrow(item.substr(0, eq)), narrow(item.substr(eq + 1)));
        }
        FreeEnvironmentStringsW(block);
    }
    return env;
}

void spawn_detached(const std::vector<std::string>& argv, const Environment&) {
    // The environment is ignored, and only the last argument is handed to the shell, e.g. {"tool",
    // "C:\\folder"} opens the folder.
    platform::open_with_desktop(argv.back());
}

// No detached child is tracked here, so there is nothing to collect.
void reap_detached() {}

namespace platform {

void become_process_group_leader() {}

void wait_for_interrupt() {
    // A manual-reset event, set by the Ctrl+C handler from its own thread. The wait below returns
    // only after that.
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    WaitForSingleObject(interrupted, INFINITE);
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

void before_module_start() {}

void open_with_desktop(const std::string& target) {
    // No operation: the shell's default action for the target, whatever it is registered as.
    ShellExecuteW(nullptr, nullptr, widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform

}  // namespace ov_qt
