#include "regedit4.h"

#include <QStringList>

#include <algorithm>
#include <cctype>
#include <optional>

using namespace Qt::StringLiterals;

namespace tombolix::regedit4 {

namespace {

constexpr char kHeader[] = "REGEDIT4";
constexpr char kLineEnd[] = "\r\n";
// regedit wraps hex lists near 80 columns; continuation lines start with two blanks.
constexpr qsizetype kHexWrapColumn = 76;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isHexListPart(const QByteArray &line) {
    return !line.isEmpty() && std::all_of(line.cbegin(), line.cend(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ',' || c == '\\' || isBlank(c);
    });
}

bool samePath(const QString &a, const QString &b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Compares key paths name by name, so a parent sorts right before its children.
bool pathLess(const QString &a, const QString &b) {
    const QStringList na = a.split(u'\\');
    const QStringList nb = b.split(u'\\');
    const auto n = std::min(na.size(), nb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int c = na.at(i).compare(nb.at(i), Qt::CaseInsensitive);
        if (c != 0)
            return c < 0;
    }
    return na.size() < nb.size();
}

std::optional<QString> decodeUtf8(const QByteArray &bytes) {
    QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

// Reads a quoted string starting at text[pos] == '"'; pos ends after the closing quote. A backslash
// escapes only a backslash or a quote; before anything else it is an ordinary character, which keeps
// hand-written paths with single backslashes.
std::optional<QByteArray> readQuoted(const QByteArray &text, qsizetype &pos) {
    QByteArray out;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text.at(pos);
        if (c == '\\' && pos + 1 < text.size() && (text.at(pos + 1) == '\\' || text.at(pos + 1) == '"')) {
            out.append(text.at(++pos));
        } else if (c == '"') {
            ++pos;
            return out;
        } else {
            out.append(c);
        }
    }
    return std::nullopt; // unterminated: a cut-off line
}

QByteArray quote(const QByteArray &bytes) {
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out.append('"');
    for (const char c : bytes) {
        if (c == '\\' || c == '"')
            out.append('\\');
        out.append(c);
    }
    out.append('"');
    return out;
}

std::optional<QByteArray> readHexList(const QByteArray &list) {
    QByteArray out;
    const QList<QByteArray> items = list.split(',');
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QByteArray item = items.at(i).trimmed();
        if (item.isEmpty() && i == items.size() - 1 && (i > 0 || items.size() == 1))
            break; // an empty list, or a trailing comma
        bool ok = false;
        const uint byte = item.toUInt(&ok, 16);
        if (!ok || item.size() > 2 || byte > 0xff)
            return std::nullopt;
        out.append(char(byte));
    }
    return out;
}

// The right-hand side of a value line: "text", dword:xxxxxxxx, hex:.. or hex(n):..
std::optional<Value> readData(const QByteArray &rhs) {
    Value value;
    if (rhs.startsWith('"')) {
        qsizetype pos = 0;
        auto text = readQuoted(rhs, pos);
        if (!text || !rhs.mid(pos).trimmed().isEmpty())
            return std::nullopt;
        value.type = kRegSz;
        value.data = *text + '\0';
        return value;
    }
    const QByteArray lower = rhs.toLower();
    if (lower.startsWith("dword:")) {
        const QByteArray digits = rhs.mid(6).trimmed();
        bool ok = false;
        const uint number = digits.toUInt(&ok, 16);
        if (!ok || digits.isEmpty() || digits.size() > 8)
            return std::nullopt;
        value.type = kRegDword;
        for (int i = 0; i < 4; ++i)
            value.data.append(char((number >> (8 * i)) & 0xff));
        return value;
    }
    qsizetype listStart = -1;
    if (lower.startsWith("hex:")) {
        value.type = kRegBinary;
        listStart = 4;
    } else if (lower.startsWith("hex(")) {
        const qsizetype close = lower.indexOf("):");
        bool ok = false;
        const QByteArray number = rhs.mid(4, close - 4);
        value.type = number.toUInt(&ok, 16);
        if (close < 0 || !ok || number.isEmpty() || number.size() > 8)
            return std::nullopt;
        listStart = close + 2;
    } else {
        return std::nullopt;
    }
    auto bytes = readHexList(rhs.mid(listStart));
    if (!bytes)
        return std::nullopt;
    value.data = *bytes;
    return value;
}

// A REG_SZ that reads back the same from a quoted string: one terminating NUL, no control characters,
// valid UTF-8. Everything else goes out in hex(1) form.
bool isPlainText(const Value &value) {
    if (value.type != kRegSz || value.data.isEmpty() || value.data.back() != '\0')
        return false;
    const QByteArray body = value.data.chopped(1);
    for (const char c : body) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return decodeUtf8(body).has_value();
}

void writeValue(QByteArray &out, const Value &value) {
    QByteArray line = value.name.isEmpty() ? QByteArray("@") : quote(value.name.toUtf8());
    line.append('=');
    if (isPlainText(value)) {
        out.append(line).append(quote(value.data.chopped(1))).append(kLineEnd);
        return;
    }
    if (value.type == kRegDword && value.data.size() == 4) {
        quint32 number = 0;
        for (int i = 3; i >= 0; --i)
            number = (number << 8) | static_cast<unsigned char>(value.data.at(i));
        out.append(line).append("dword:").append(QByteArray::number(number, 16).rightJustified(8, '0'));
        out.append(kLineEnd);
        return;
    }
    if (value.type == kRegBinary)
        line.append("hex:");
    else
        line.append("hex(").append(QByteArray::number(value.type, 16)).append("):");
    for (qsizetype i = 0; i < value.data.size(); ++i) {
        line.append(
            QByteArray::number(static_cast<unsigned char>(value.data.at(i)), 16).rightJustified(2, '0'));
        if (i + 1 < value.data.size()) {
            line.append(',');
            if (line.size() >= kHexWrapColumn) {
                out.append(line).append('\\').append(kLineEnd);
                line = "  ";
            }
        }
    }
    out.append(line).append(kLineEnd);
}

} // namespace

const Value *Key::value(const QString &name) const {
    for (const Value &v : values) {
        if (samePath(v.name, name))
            return &v;
    }
    return nullptr;
}

void Key::setValue(const QString &name, quint32 type, const QByteArray &data) {
    for (Value &v : values) {
        if (samePath(v.name, name)) {
            v.type = type;
            v.data = data;
            return;
        }
    }
    values.append(Value{name, type, data});
}

const Key *Document::key(const QString &path) const {
    for (const Key &k : keys) {
        if (samePath(k.path, path))
            return &k;
    }
    return nullptr;
}

Key &Document::ensureKey(const QString &path) {
    for (Key &k : keys) {
        if (samePath(k.path, path))
            return k;
    }
    keys.append(Key{path, {}});
    return keys.back();
}

bool Document::keyExists(const QString &path) const {
    const QString below = path + u'\\';
    return std::any_of(keys.cbegin(), keys.cend(), [&](const Key &k) {
        return samePath(k.path, path) || k.path.startsWith(below, Qt::CaseInsensitive);
    });
}

bool isValidKeyPath(const QString &path) {
    if (path.isEmpty() || path.startsWith(u'-'))
        return false;
    const QStringList names = path.split(u'\\');
    return std::none_of(names.cbegin(), names.cend(), [](const QString &n) { return n.isEmpty(); });
}

Document parse(const QByteArray &text) {
    Document document;
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    qsizetype i = 0;
    if (!lines.isEmpty() && lines.front().startsWith("\xEF\xBB\xBF"))
        lines.front().remove(0, 3);
    if (!lines.isEmpty() && lines.front().trimmed() == kHeader)
        i = 1;
    else
        document.damaged = true;

    qsizetype current = -1; // index of the key the following values belong to
    while (i < lines.size()) {
        const QByteArray line = lines.at(i++).trimmed();
        if (line.isEmpty() || line.startsWith(';'))
            continue;

        if (line.startsWith('[')) {
            current = -1;
            std::optional<QString> path;
            if (line.endsWith(']'))
                path = decodeUtf8(line.mid(1, line.size() - 2));
            if (!path || !isValidKeyPath(*path)) {
                document.damaged = true;
                continue;
            }
            document.ensureKey(*path);
            for (qsizetype k = 0; k < document.keys.size(); ++k) {
                if (samePath(document.keys.at(k).path, *path))
                    current = k;
            }
            continue;
        }

        // A value line: "name"=data or @=data, hex lists continued over lines ending in a backslash.
        std::optional<QString> name;
        qsizetype pos = 0;
        if (line.startsWith('@')) {
            name = QString();
            pos = 1;
        } else if (line.startsWith('"')) {
            if (auto bytes = readQuoted(line, pos))
                name = decodeUtf8(*bytes);
        }
        while (pos < line.size() && isBlank(line.at(pos)))
            ++pos;
        if (!name || pos >= line.size() || line.at(pos) != '=') {
            document.damaged = true;
            continue;
        }
        QByteArray rhs = line.mid(pos + 1).trimmed();
        bool cut = false;
        if (rhs.toLower().startsWith("hex")) {
            while (rhs.endsWith('\\')) {
                // A continuation holds more of the list; anything else means the list was cut off.
                const QByteArray next = i < lines.size() ? lines.at(i).trimmed() : QByteArray();
                if (!isHexListPart(next)) {
                    cut = true;
                    break;
                }
                ++i;
                rhs.chop(1);
                rhs.append(next);
            }
        }
        std::optional<Value> value;
        if (!cut)
            value = readData(rhs);
        if (!value || current < 0) {
            document.damaged = true;
            continue;
        }
        document.keys[current].setValue(*name, value->type, value->data);
    }
    return document;
}

QByteArray serialize(const Document &document) {
    QList<const Key *> keys;
    for (const Key &k : document.keys)
        keys.append(&k);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key *a, const Key *b) { return pathLess(a->path, b->path); });

    QByteArray out(kHeader);
    out.append(kLineEnd).append(kLineEnd);
    for (const Key *key : keys) {
        out.append('[').append(key->path.toUtf8()).append(']').append(kLineEnd);
        for (const Value &value : key->values)
            writeValue(out, value);
        out.append(kLineEnd);
    }
    return out;
}

} // namespace tombolix::regedit4
