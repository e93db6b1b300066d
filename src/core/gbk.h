#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace vellumia {

// GBK, what Notepad on a Chinese Windows writes as "ANSI" and what some services answer in. Qt's
// own converter where this Qt has one (a build with ICU); else, on Windows, the system's code
// page 936, since Windows builds of Qt are commonly made without ICU. Strict on both roads:
// nullopt when the bytes are not GBK, or when neither road exists (Qt without ICU off Windows).
std::optional<QString> decode_gbk(QByteArrayView bytes);

// The names under which a text can declare itself GBK (GB2312 is its subset), in lower case.
bool is_gbk_name(QByteArrayView lower_name);

}  // namespace vellumia
