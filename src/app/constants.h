#pragma once

#include <QString>

namespace vellumia {

extern const QString APP_TITLE;     // "Vellumia", two blanks, the maker's web address
extern const QString APP_VENDOR;    // credential service name and settings folder name
extern const QString APP_KEY_NAME;  // user name of the credential entry
extern const char* const APP_USER_AGENT;  // "Vellumia/{version}", sent with every HTTP request

}  // namespace vellumia
