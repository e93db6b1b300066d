/*
 * Defines the shared names and version texts; the build's macros must be string literals to join
 * their neighbours.
 */
#include "core/constants.h"

namespace vellumia {

const QString APP_TITLE = QStringLiteral("Vellumia  " VELLUMIA_MAKER_URL);
const QString APP_VENDOR = QStringLiteral("Quillmere");
const QString APP_KEY_NAME = QStringLiteral("ARK_API_KEY");
const char* const APP_VERSION = VELLUMIA_VERSION;
const char* const APP_USER_AGENT = "Vellumia/" VELLUMIA_VERSION;

}  // namespace vellumia
