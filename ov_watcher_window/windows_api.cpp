// The user32 and WMI binding of the Windows lookup; the logic is in windows.cpp. Built only on
// Windows.
#include <windows.h>
// COM and WMI need what windows.h declares.
#include <wbemidl.h>
// windows.h makes GetWindowText a macro for its A or W form; here it is our interface's name.
#undef GetWindowText

#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "ov_watcher_window/lib.hpp"
#include "ov_watcher_window/windows.hpp"

namespace ov_watcher_window::windows {

namespace {

std::string to_utf8(const wchar_t* text, int size) {
    if (size <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring to_utf16(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

void check(HRESULT result, const char* call) {
    if (FAILED(result))
        throw std::system_error(static_cast<int>(result), std::system_category(), call);
}

struct Release {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, Release>;

// A BSTR that lives for the call it is passed to.
class Bstr {
  public:
    explicit Bstr(const std::string& text) : value_(SysAllocString(to_utf16(text).c_str())) {
        if (!value_) throw std::bad_alloc();
    }
    ~Bstr() { SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return value_; }

  private:
    BSTR value_;
};

class Wmi : public WmiConnection {
  public:
    Wmi() {
        // COM on the poll thread; a thread whose COM was set up another way serves as it is.
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (init != RPC_E_CHANGED_MODE) check(init, "CoInitializeEx");
        IWbemLocator* locator = nullptr;
        check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              "CoCreateInstance(WbemLocator)");
        const ComPtr<IWbemLocator> held_locator(locator);
        IWbemServices* services = nullptr;
        check(locator->ConnectServer(Bstr("ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr,
                                     nullptr, &services),
              "IWbemLocator::ConnectServer");
        services_.reset(services);
        check(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                EOAC_NONE),
              "CoSetProxyBlanket");
    }

    std::optional<std::string> first_row_property(const std::string& query,
                                                  const std::string& property) override {
        IEnumWbemClassObject* rows = nullptr;
        check(services_->ExecQuery(Bstr("WQL"), Bstr(query),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   &rows),
              "IWbemServices::ExecQuery");
        const ComPtr<IEnumWbemClassObject> held_rows(rows);
        IWbemClassObject* row = nullptr;
        ULONG returned = 0;
        check(rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &row, &returned),
              "IEnumWbemClassObject::Next");
        if (returned == 0) return std::nullopt;
        const ComPtr<IWbemClassObject> held_row(row);
        VARIANT value;
        VariantInit(&value);
        check(row->Get(to_utf16(property).c_str(), 0, &value, nullptr, nullptr),
              "IWbemClassObject::Get");
        std::optional<std::string> out;
        if (value.vt == VT_BSTR) {
            out = to_utf8(value.bstrVal, static_cast<int>(SysStringLen(value.bstrVal)));
        }
        VariantClear(&value);
        return out;
    }

  private:
    ComPtr<IWbemServices> services_;
};

class Win32WindowsApi : public WindowsApi {
  public:
    WindowHandle GetForegroundWindow() override {
        return reinterpret_cast<WindowHandle>(::GetForegroundWindow());
    }
    std::optional<std::string> GetWindowText(WindowHandle window) override {
        const HWND hwnd = reinterpret_cast<HWND>(window);
        if (!IsWindow(hwnd)) return std::nullopt;
        // The length may be larger than the text; the copy says how much there was.
        std::wstring title(GetWindowTextLengthW(hwnd) + 1, L'\0');
        const int n = GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()));
        return to_utf8(title.data(), n);
    }
    std::optional<std::uint32_t> GetWindowThreadProcessId(WindowHandle window) override {
        DWORD pid = 0;
        if (::GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid) == 0) {
            return std::nullopt;
        }
        return pid;
    }
    std::unique_ptr<WmiConnection> connect_wmi() override { return std::make_unique<Wmi>(); }
};

}  // namespace

WindowsLookup& windows_lookup() {
    static Win32WindowsApi api;
    static WindowsLookup lookup(api);
    return lookup;
}

}  // namespace ov_watcher_window::windows

namespace ov_watcher_window::lib {

Json get_current_window_windows() {
    return windows::windows_lookup().get_current_window_windows();
}

}  // namespace ov_watcher_window::lib
