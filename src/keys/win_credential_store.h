#pragma once

// Windows Credential Manager, as programs that keep a (service, user) pair there conventionally use
// it: a generic credential whose target name is the service and whose user name is the user. When
// that target already belongs to another user name, the entry is the target "user@service"
// instead, so two user names under one service stay two entries.
//
// Standard C++ and the Windows API only, so that it builds and is tested without Qt. Texts are
// UTF-8; failures throw std::runtime_error with a UTF-8 what().

#include <optional>
#include <string>
#include <string_view>

namespace vellumia::win_credential {

// The secret as stored: UTF-16LE, what Credential Manager's own tools write. Throws
// std::invalid_argument when `utf8` is not valid UTF-8.
std::string encode_secret(std::string_view utf8);

// The text of a stored secret, as UTF-8. UTF-16LE is the rule; a blob that is valid UTF-8 and holds
// no zero byte (so no ASCII character in UTF-16LE) was written as UTF-8 by another program, and a
// blob that is not valid UTF-16LE is read as UTF-8 too. Trailing NUL characters, which some writers
// count into the blob, are dropped. nullopt when the blob is neither encoding.
std::optional<std::string> decode_secret(std::string_view blob);

#if defined(_WIN32)
// The secret of (service, user); nullopt when there is no such entry.
std::optional<std::string> read_secret(const std::string& service, const std::string& user);
// Creates the entry, persisted for the local machine, or replaces its secret.
void write_secret(const std::string& service, const std::string& user, const std::string& secret);
// Removes the entry; false when there was none.
bool delete_secret(const std::string& service, const std::string& user);
#endif

}  // namespace vellumia::win_credential
