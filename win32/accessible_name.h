// SPDX-License-Identifier: MIT
// Names for screen readers on controls whose captions say little by themselves ("......", "?",
// "="), with the captions still shown as they are.
#ifndef KVT_WIN32_ACCESSIBLE_NAME_H_
#define KVT_WIN32_ACCESSIBLE_NAME_H_

#include <windows.h>

#include <string>

namespace kvt::win32 {

// From now on `control` tells Active Accessibility clients (and UI Automation, which reads such
// controls through Active Accessibility) that its name is `name`, UTF-8. Everything else that it
// tells them, its role, state, place and default action, is the system's own. Clients reach it
// through COM: the thread must have initialized COM, or the system's own object, named after the
// caption, is given instead.
void SetAccessibleName(HWND control, const std::string& name);

}  // namespace kvt::win32

#endif  // KVT_WIN32_ACCESSIBLE_NAME_H_
