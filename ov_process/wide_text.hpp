// Text between UTF-8, as the suite keeps it, and the UTF-16 of the Win32 wide-character calls.
// Defined in windows.cpp: Windows only.
#pragma once

#include <string>

namespace ov_process {

std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace ov_process
