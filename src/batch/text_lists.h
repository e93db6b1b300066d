#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace vellumia {

struct TextListError : std::runtime_error {
    using std::runtime_error::runtime_error;  // what() is UTF-8
};

// The items of a text list file: UTF-8 (a leading byte-order mark dropped), else GBK; lines
// split at CR LF, LF and lone CR, trimmed, empty ones dropped.
// Throws TextListError "无法读取文本：{path}（已尝试 utf-8 / gbk）" when neither decoding works.
QStringList read_lines(const QString& path);

// read_lines over bytes already in memory. Throws TextListError "无法读取文本（已尝试 utf-8 / gbk）"
// when they are neither UTF-8 nor GBK; read_lines puts the path into that text.
QStringList decode_lines(const QByteArray& bytes);

// Splits the URL field at runs of white space, ASCII commas and semicolons and keeps the pieces
// that begin with http:// or https:// (any case), as typed.
QStringList split_urls(const QString& field);

}  // namespace vellumia
