#pragma once

#include <QString>

namespace vellumia {

extern const QString APP_TITLE;     // "Vellumia", two blanks, the maker's web address
extern const QString APP_VENDOR;    // credential service name and settings folder name
extern const QString APP_KEY_NAME;  // user name of the credential entry
extern const char* const APP_VERSION;     // the build's version, "0.1.0"
extern const char* const APP_USER_AGENT;  // "Vellumia/{version}", sent with every HTTP request
// Where the preview window opens when no remembered geometry string parses, and the settings'
// value when none is saved. Remembered as such, it means the window was never placed: the main
// window then opens the preview beside itself instead.
inline constexpr const char* DEFAULT_PREVIEW_GEOMETRY = "640x520+100+100";

}  // namespace vellumia
