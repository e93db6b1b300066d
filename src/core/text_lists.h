#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include "core/limits.h"

namespace vellumia {

struct TextListError : std::runtime_error {
    using std::runtime_error::runtime_error;  // what() is UTF-8
};

// A path that read_lines does not read at all: "无法读取文件：{path}（{reason}）".
struct TextListRefused : TextListError {
    using TextListError::TextListError;
};

// Larger list files are refused: they are no list an operator keeps, and they are read while the
// window waits.
using limits::MAX_LIST_FILE_BYTES;

// The items of a text list file: UTF-8 (a leading byte-order mark dropped), else GBK; lines
// split at CR LF, LF and lone CR, trimmed, empty ones dropped.
// Throws TextListRefused when the path names no regular file (a pipe, a device) or one of more
// than MAX_LIST_FILE_BYTES, and TextListError "无法读取文本：{path}（已尝试 utf-8 / gbk）" when it
// cannot be read or neither decoding works.
QStringList read_lines(const QString& path);

// read_lines over bytes already in memory. Throws TextListError "无法读取文本（已尝试 utf-8 / gbk）"
// when they are neither UTF-8 nor GBK; read_lines puts the path into that text.
QStringList decode_lines(const QByteArray& bytes);

// Splits the URL field at runs of white space, ASCII commas and semicolons and keeps the pieces
// that begin with http:// or https:// (any case), as typed.
QStringList split_urls(const QString& field);

}  // namespace vellumia
