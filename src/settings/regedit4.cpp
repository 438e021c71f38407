/*
 * Turns REGEDIT4 registry text into a Document of keys, values and comments, and back into text.
 * parse walks the lines, readData converts a right-hand side into a type and raw bytes, and
 * ensureKey and setValue file the results. serialize sorts the keys and passes their values to
 * writeValue, which chooses the text form. A line that cannot be read sets the damaged flag and is
 * dropped, and reading goes on with the next. Paths and names are matched case-folded, while the
 * spelling first seen is the one written.
 */
#include "settings/regedit4.h"

#include <QStringList>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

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

// Tells only whether a line could belong to a hex list; readHexList checks the items later. A key
// line or a value line can never pass, since '[', '"' and '@' are not in the set, and an empty
// line does not pass either.
bool isHexListPart(const QByteArray &line) {
    return !line.isEmpty() && std::all_of(line.cbegin(), line.cend(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ',' || c == '\\' || isBlank(c);
    });
}

std::optional<QString> decodeUtf8(QByteArrayView bytes) {
    // Names and values are nearly always ASCII; only the rest needs the round trip that proves it valid.
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return (c & 0x80) == 0; });
    if (ascii)
        return QString::fromLatin1(bytes);
    // fromUtf8 does not fail on malformed bytes but puts replacement characters in their place, so
    // encoding the text again gives different bytes and the comparison shows it.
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
    qsizetype run = ++pos; // start of the bytes not yet copied
    for (; pos < text.size(); ++pos) {
        const char c = text.at(pos);
        if (c == '\\' && pos + 1 < text.size() && (text.at(pos + 1) == '\\' || text.at(pos + 1) == '"')) {
            out.append(text.constData() + run, pos - run);
            // pos now stands on the escaped character and the loop's own ++pos steps over it, so
            // an escaped quote does not end the string. In "C:\temp\\x" the first backslash stays
            // as it is and the pair becomes one: C:\temp\x.
            run = ++pos; // the escaped character starts the next run
        } else if (c == '"') {
            out.append(text.constData() + run, pos - run);
            ++pos;
            return out;
        }
    }
    return std::nullopt; // unterminated: a cut-off line
}

// The counterpart of readQuoted: every backslash is doubled, so C:\a goes out as "C:\\a" and comes
// back unchanged.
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
        // One or two hex digits per item: "1,ff" gives the bytes 01 ff, while "100" or the gap in
        // "1,,2" makes the whole list unreadable.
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
        // readQuoted left pos just after the closing quote; only white space may follow it, so "a"
        // b is refused.
        if (!text || !rhs.mid(pos).trimmed().isEmpty())
            return std::nullopt;
        value.type = kRegSz;
        // The stored data includes the terminating NUL, which isPlainText requires and writeValue
        // takes off again. The bytes are not checked for UTF-8 here; isPlainText does that on the
        // way out.
        value.data = *text + '\0';
        return value;
    }
    // The lower-case copy serves only to recognise the prefixes; its offsets fit rhs as well.
    const QByteArray lower = rhs.toLower();
    if (lower.startsWith("dword:")) {
        const QByteArray digits = rhs.mid(6).trimmed();
        bool ok = false;
        const uint number = digits.toUInt(&ok, 16);
        if (!ok || digits.isEmpty() || digits.size() > 8)
            return std::nullopt;
        value.type = kRegDword;
        // Least significant byte first: dword:00000102 becomes 02 01 00 00.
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
        // The type number is hexadecimal too, so hex(b): means type 11. A missing "):" is also
        // caught here, before close is used to find the start of the list.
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
        // A line break inside quotes would end the line for parse, and an embedded NUL is no plain
        // text either; both count as control characters and send the value to the hex form.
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
    // Data of any other length has no dword: form; it falls through to hex(n), which keeps its
    // bytes exactly.
    if (value.type == kRegDword && value.data.size() == 4) {
        quint32 number = 0;
        // Starts at the most significant byte, the last one, to undo the order readData stores: 02
        // 01 00 00 gives 00000102.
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
            // Tested only after a comma, so a byte is never split and the last one gets no
            // backslash. A continuation line reaches the limit at 2 + 25 * 3 = 77 characters and
            // so holds 25 bytes.
            if (line.size() >= kHexWrapColumn) {
                out.append(line).append('\\').append(kLineEnd);
                line = "  ";
            }
        }
    }
    out.append(line).append(kLineEnd);
}

} // namespace

namespace {

// The one rule for when two names are the same. The indexes, present_ and WriteFirst all store
// folded text, so a lookup that skips this would miss.
QString folded(const QString &text) {
    return text.toCaseFolded();
}

} // namespace

const Value *Key::value(const QString &name) const {
    const auto it = index_.constFind(folded(name));
    return it == index_.cend() ? nullptr : &values_.at(*it);
}

// A repeated name overwrites type and data but keeps its place and first spelling, and the new
// comments join the old ones. index_ holds positions in values_, so removing or reordering values
// would break it.
void Key::setValue(const QString &name, quint32 type, const QByteArray &data, const QList<QByteArray> &comments) {
    const QString id = folded(name);
    const auto it = index_.constFind(id);
    if (it != index_.cend()) {
        Value &v = values_[*it];
        v.type = type;
        v.data = data;
        v.comments.append(comments);
        return;
    }
    index_.insert(id, values_.size());
    values_.append(Value{name, type, data, comments});
}

const Key *Document::key(const QString &path) const {
    const auto it = index_.constFind(folded(path));
    return it == index_.cend() ? nullptr : &keys_.at(*it);
}

// The reference points into keys_ and may go stale when a later call appends a key; parse
// therefore fetches a new one at each key line. A path seen before gives back its existing key.
Key &Document::ensureKey(const QString &path) {
    const QString id = folded(path);
    const auto it = index_.constFind(id);
    if (it != index_.cend())
        return keys_[*it];
    index_.insert(id, keys_.size());
    // Walk up until a key that is already there: everything above it is too.
    for (qsizetype end = id.size(); end > 0; end = id.lastIndexOf(u'\\', end - 1)) {
        // For A\B\C this records a\b\c, a\b and a. present_ thus also holds parents that have no
        // entry of their own in keys_.
        const QString above = id.left(end);
        if (present_.contains(above))
            break;
        present_.insert(above);
    }
    keys_.append(Key(path));
    return keys_.back();
}

// True for a mere parent as well, for which key() returns nullptr.
bool Document::keyExists(const QString &path) const {
    return present_.contains(folded(path));
}

// A leading '-' marks a key to be deleted in registry files, which parse does not carry out: such
// a line counts as damage. The backslash tests rule out empty names within the path.
bool isValidKeyPath(const QString &path) {
    return !path.isEmpty() && !path.startsWith(u'-') && !path.startsWith(u'\\') && !path.endsWith(u'\\') &&
           !path.contains(u"\\\\");
}

Document parse(const QByteArray &text) {
    Document document;
    // Lines are walked in place: a file of a million blank lines costs no more than one long line.
    qsizetype next = 0;
    // After a last line without a line end, next is one past the size, hence >= and not ==.
    const auto atEnd = [&] { return next >= text.size(); };
    const auto nextLine = [&]() -> QByteArrayView {
        qsizetype end = text.indexOf('\n', next);
        if (end < 0)
            end = text.size();
        QByteArrayView line(text.constData() + next, end - next);
        next = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    };

    if (text.startsWith("\xEF\xBB\xBF"))
        next = 3;
    if (atEnd() || nextLine().trimmed() != QByteArrayView(kHeader))
        document.damaged = true;
    // The first line was already consumed by the header test, so go back to it; it may be a key or
    // a comment worth keeping.
    if (document.damaged)
        next = text.startsWith("\xEF\xBB\xBF") ? 3 : 0; // no header: every line is content

    Key *current = nullptr; // the key the following values belong to
    // Comment lines wait here for the next key or value that is accepted. A damaged line does not
    // clear them, so they pass on to the one after it.
    QList<QByteArray> comments;
    while (!atEnd()) {
        const QByteArrayView line = nextLine().trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(';')) {
            comments.append(line.toByteArray());
            continue;
        }

        if (line.startsWith('[')) {
            // Cleared before the path is checked, so that values under an unreadable key line are
            // dropped instead of landing in the key before it.
            current = nullptr;
            std::optional<QString> path;
            if (line.endsWith(']'))
                path = decodeUtf8(line.sliced(1, line.size() - 2).toByteArray());
            if (!path || !isValidKeyPath(*path)) {
                document.damaged = true;
                continue;
            }
            current = &document.ensureKey(*path);
            current->comments.append(comments);
            comments.clear();
            continue;
        }

        // A value line: "name"=data or @=data, hex lists continued over lines ending in a backslash.
        const QByteArray owned = line.toByteArray();
        std::optional<QString> name;
        qsizetype pos = 0;
        if (owned.startsWith('@')) {
            // The key's default value has the empty name; writeValue turns that back into '@'.
            name = QString();
            pos = 1;
        } else if (owned.startsWith('"')) {
            if (auto bytes = readQuoted(owned, pos))
                name = decodeUtf8(*bytes);
        }
        while (pos < owned.size() && isBlank(owned.at(pos)))
            ++pos;
        if (!name || pos >= owned.size() || owned.at(pos) != '=') {
            document.damaged = true;
            continue;
        }
        QByteArray rhs = owned.mid(pos + 1).trimmed();
        bool cut = false;
        if (rhs.size() >= 3 && qstrnicmp(rhs.constData(), "hex", 3) == 0) {
            while (rhs.endsWith('\\')) {
                // A continuation holds more of the list; anything else means the list was cut off.
                const qsizetype mark = next;
                const QByteArray part = atEnd() ? QByteArray() : nextLine().trimmed().toByteArray();
                if (!isHexListPart(part)) {
                    // Hand the line back so it is read in its own right: after a list cut off at
                    // "hex:01,\", a following "b"=dword:1 is still kept and only the cut value is
                    // lost.
                    next = mark;
                    cut = true;
                    break;
                }
                // The backslash goes and the next part joins directly: "hex:01,\" and "02" make
                // "hex:01,02". If the part ends in a backslash too, the loop goes on.
                rhs.chop(1);
                rhs.append(part);
            }
        }
        std::optional<Value> value;
        if (!cut)
            value = readData(rhs);
        if (!value || !current) {
            document.damaged = true;
            continue;
        }
        current->setValue(*name, value->type, value->data, comments);
        comments.clear();
    }
    // Comments that no key or value followed; serialize puts them at the end again.
    document.trailingComments = std::move(comments);
    return document;
}

void WriteFirst::addKey(const QString &path) {
    // Creates an empty set of names if the key is new and leaves names already added alone.
    keys_[folded(path)];
}

// Also makes the key itself one to be written first, as addKey would.
void WriteFirst::addValue(const QString &keyPath, const QString &name) {
    keys_[folded(keyPath)].insert(folded(name));
}

bool WriteFirst::hasKey(const QString &path) const {
    return keys_.contains(folded(path));
}

bool WriteFirst::hasValue(const QString &keyPath, const QString &name) const {
    const auto it = keys_.constFind(folded(keyPath));
    return it != keys_.cend() && it->contains(folded(name));
}

QByteArray serialize(const Document &document, const WriteFirst &first) {
    struct Entry {
        const Key *key;
        QStringList names;
        bool first;
    };
    std::vector<Entry> keys;
    keys.reserve(std::size_t(document.keys().size()));
    for (const Key &k : document.keys())
        keys.push_back({&k, folded(k.path()).split(u'\\'), first.hasKey(k.path())});
    // Name by name, so a parent sorts right before its children; folded names compare without case.
    std::stable_sort(keys.begin(), keys.end(), [](const Entry &a, const Entry &b) {
        // Keys named in `first` lead the file even if that puts a child above its parent; within
        // each group the order is by name.
        if (a.first != b.first)
            return a.first;
        // Comparing whole paths would put "a b" between "a" and "a\c", because a blank sorts
        // before a backslash; by names, "a\c" follows "a" directly.
        const auto n = std::min(a.names.size(), b.names.size());
        for (qsizetype i = 0; i < n; ++i) {
            const int c = a.names.at(i).compare(b.names.at(i));
            if (c != 0)
                return c < 0;
        }
        return a.names.size() < b.names.size();
    });

    const auto writeComments = [](QByteArray &out, const QList<QByteArray> &comments) {
        // Comments are stored with their ';' and go out as they are; a caller adding its own must
        // supply it.
        for (const QByteArray &comment : comments)
            out.append(comment).append(kLineEnd);
    };
    QByteArray out(kHeader);
    out.append(kLineEnd).append(kLineEnd);
    for (const Entry &entry : keys) {
        writeComments(out, entry.key->comments);
        out.append('[').append(entry.key->path().toUtf8()).append(']').append(kLineEnd);
        const auto writeValues = [&](bool early) {
            for (const Value &value : entry.key->values()) {
                // For a key in `first`, the early pass writes the named values and the second pass
                // the rest, each once. Other keys get only the second pass, where the first test
                // lets every value through in stored order.
                if (!entry.first || first.hasValue(entry.key->path(), value.name) == early) {
                    writeComments(out, value.comments);
                    writeValue(out, value);
                }
            }
        };
        if (entry.first)
            writeValues(true);
        writeValues(false);
        out.append(kLineEnd);
    }
    writeComments(out, document.trailingComments);
    return out;
}

} // namespace tombolix::regedit4
