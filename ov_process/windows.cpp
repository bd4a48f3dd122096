// Processes on Windows: CreateProcess, process handles, console control handlers. Programs
// outlive their parent here, and Ctrl+C reaches the waits through a console control handler.
// Built on Windows only.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <system_error>
#include <thread>
#include <utility>

#include "ov_process/interrupt.hpp"
#include "ov_process/process.hpp"
#include "ov_process/wide_text.hpp"

namespace ov_process {

// Two passes: the first call, given no buffer, returns the length in UTF-16 units, and the second
// fills a string of exactly that length. For example, "é" is 2 UTF-8 bytes and gives n = 1. Empty
// input returns at once and never reaches the conversion calls.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

// The same two passes in the other direction: the first call sizes the output in bytes, and the
// second writes it. For example, "é" is one UTF-16 unit and gives n = 2.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// One argument quoted by the rules CommandLineToArgvW reads back.
std::wstring quote(const std::wstring& arg) {
    // Each argument is wrapped in quotes, even one with no spaces; an empty argument becomes ""
    // and so still counts as an argument. For example, a\"b (a, backslash, quote, b) becomes
    // "a\\\"b": the single backslash before the quote turns into 1*2+1 = 3.
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A run of backslashes is doubled, plus one more, only when a quote follows it, so the
        // quote is read as literal. Before any other character the backslashes stand as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Every argument is quoted, argv[0] too, and the arguments are joined by single spaces.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring command;
    for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + quote(widen(arg));
    return command;
}

// "KEY=value\0...\0\0", as CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::wstring environment_block(const Environment& env) {
    // Each pair becomes KEY=value followed by one NUL, and one more NUL ends the block.
    std::wstring block;
    for (const auto& [key, value] : env) block += widen(key + "=" + value) + L'\0';
    return block + L'\0';
}

// A ChildProcess id is the process HANDLE stored as an integer; -1 means no handle is held.
HANDLE handle_of(std::int64_t id) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
}

// Console handlers run on a thread of their own.
std::atomic<bool> interrupted_sleep{false};
// Set on the handler's thread and taken with exchange by interruptible_sleep, so one Ctrl+C raises
// once. Returning TRUE stops the default handling, which would end the process. FALSE passes other
// events to the next handler.
BOOL WINAPI on_ctrl_for_sleep(DWORD type) {
    if (type != CTRL_C_EVENT) return FALSE;
    interrupted_sleep.store(true);
    return TRUE;
}

// The event is created by wait_for_interrupt and signalled by the handler below.
HANDLE interrupted_wait = nullptr;
BOOL WINAPI on_ctrl_for_wait(DWORD type) {
    if (type != CTRL_C_EVENT) return FALSE;
    SetEvent(interrupted_wait);
    return TRUE;
}

}  // namespace

// Walks the block's NUL-terminated strings until it reaches the empty one. Searching for '=' from
// index 1 splits "=C:=C:\x" into the key "=C:" and the value "C:\x". An item with no later '=' is
// skipped.
Environment current_environment() {
    Environment env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            const std::wstring item(p);
            const auto eq = item.find(L'=', 1);  // "=C:" style entries start with '='
            if (eq == std::wstring::npos) continue;
            env.emplace(narrow(item.substr(0, eq)), narrow(item.substr(eq + 1)));
        }
        FreeEnvironmentStringsW(block);
    }
    return env;
}

// With no additions, the child inherits this environment (a null block). Otherwise the current
// environment is copied and each addition overrides or adds its key. argv[0] goes in as the
// application name, so it is not searched on the PATH. argv must not be empty.
ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const Environment& additions) {
    std::wstring command = command_line(argv);
    std::wstring block;
    if (!additions.empty()) {
        auto env = current_environment();
        for (const auto& [key, value] : additions) env[key] = value;
        block = environment_block(env);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // This flag is what makes wShowWindow take effect.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;  // no console window of the child shows
    PROCESS_INFORMATION info{};
    // bInheritHandles FALSE: none of our handles reach the child.
    if (!CreateProcessW(widen(argv[0]).c_str(), command.data(), nullptr, nullptr, FALSE,
                        block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                        block.empty() ? nullptr : block.data(), nullptr, &startup, &info)) {
        throw std::system_error(int(GetLastError()), std::system_category(),
                                "cannot start " + argv[0]);
    }
    // Only the process handle is kept; it becomes the id.
    CloseHandle(info.hThread);
    return ChildProcess(reinterpret_cast<intptr_t>(info.hProcess));
}

// The source is left at -1, so its destructor closes nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)), exited_(other.exited_) {}

// Our own handle is closed before the other's is taken, so it does not leak.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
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

// A zero-timeout wait: WAIT_TIMEOUT means still running. Any other result marks exited_, and later
// calls return false without waiting again.
bool ChildProcess::running() {
    if (id_ == -1 || exited_) return false;
    if (WaitForSingleObject(handle_of(id_), 0) == WAIT_TIMEOUT) return true;
    exited_ = true;
    return false;
}

// Once the child is known to have exited, or is detached, nothing is sent.
bool ChildProcess::terminate() {
    if (id_ == -1 || exited_) return false;
    return ov_process::terminate(id_);
}

void ChildProcess::wait() {
    if (id_ == -1 || exited_) return;
    WaitForSingleObject(handle_of(id_), INFINITE);
    exited_ = true;
}

// The child keeps running. Afterwards running returns false and wait returns at once.
void ChildProcess::detach() {
    // An ended process leaves nothing behind here once its handle is closed.
    if (id_ != -1) CloseHandle(handle_of(std::exchange(id_, -1)));
}

// The exit code is 1. If the call fails but the process has already ended (its handle is
// signalled), this returns false instead of throwing.
bool terminate(std::int64_t id) {
    if (TerminateProcess(handle_of(id), 1)) return true;
    if (WaitForSingleObject(handle_of(id), 0) == WAIT_OBJECT_0) return false;
    throw std::system_error(int(GetLastError()), std::system_category(), "TerminateProcess");
}

// env is the whole environment, not additions, and a block is always passed. Both handles are
// closed at once, so nothing tracks the child.
void spawn_detached(const std::vector<std::string>& argv, const Environment& env) {
    std::wstring command = command_line(argv);
    std::wstring block = environment_block(env);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No application name: the first word of the command line is looked up on the PATH.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info)) {
        throw std::system_error(int(GetLastError()), std::system_category(),
                                "cannot start " + argv[0]);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// Nothing to collect, since spawn_detached keeps no handles.
void reap_detached() {}

// Always false on this platform.
bool parent_gone() {
    return false;
}

void become_process_group_leader() {}

void ignore_broken_pipes() {}  // no such signal: a write to a closed pipe fails

std::string system_name() {
    return "Windows";
}

void install_interrupt_handler() {
    // The handler stays registered for the life of the process.
    SetConsoleCtrlHandler(on_ctrl_for_sleep, TRUE);
}

// Checks the flag at least every 50 ms, with the last slice cut to the deadline: 0.12 s sleeps 50,
// 50 and then about 20 ms. The check after the loop catches a Ctrl+C in the last slice, and also
// handles zero or negative seconds, where the loop never runs.
void interruptible_sleep(double seconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(seconds);
    while (steady_clock::now() < deadline) {
        if (interrupted_sleep.exchange(false)) throw KeyboardInterrupt();
        std::this_thread::sleep_for(std::min<steady_clock::duration>(
            milliseconds(50),
            duration_cast<steady_clock::duration>(deadline - steady_clock::now())));
    }
    if (interrupted_sleep.exchange(false)) throw KeyboardInterrupt();
}

void wait_for_interrupt() {
    // The event is manual-reset and starts unsignalled. It exists before the handler is
    // registered, so the handler never signals a null handle. Handlers run newest first, and this
    // one returns TRUE, so while it is installed the sleep handler does not see Ctrl+C. The
    // function returns, rather than throwing, once Ctrl+C arrives.
    interrupted_wait = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_ctrl_for_wait, TRUE);
    WaitForSingleObject(interrupted_wait, INFINITE);
    SetConsoleCtrlHandler(on_ctrl_for_wait, FALSE);
}

}  // namespace ov_process
