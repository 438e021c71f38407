/*
 * Shows Qt's open and save dialogs for filters written as pairs of description and pattern, and
 * completes file names that lack an extension. Both dialogs pass their filter through
 * qtNameFilter() and return an empty string when the user cancels.
 */
#include "selection/filedialogs.h"

#include <QFileDialog>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace tombolix {

FileDialogs::~FileDialogs() = default;

QString QtFileDialogs::showOpen(QWidget *parent, const QString &title, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, title, QString(), qtNameFilter(filter));
}

QString QtFileDialogs::showSave(QWidget *parent, const QString &title, const QString &filter)
{
    // QFileDialog asks before overwriting unless told otherwise, about the name with its default suffix.
    QFileDialog dialog(parent, title, QString(), qtNameFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The first pattern of the first pair: "A|*.a;*.b" gives "*.a" and so the suffix "a". "*.*" or
    // a pattern with a second star names no single extension, so no suffix is set.
    const QString first = filter.section(u'|', 1, 1).section(u';', 0, 0).trimmed();
    if (first.startsWith(u"*.") && first.indexOf(u'*', 1) < 0 && first != u"*.*")
        dialog.setDefaultSuffix(first.mid(2));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString withDefaultExtension(const QString &path, const QString &extension)
{
    // Only the part after the last slash counts, so "/x.d/mix" still gets an extension. Without a
    // slash lastIndexOf() gives -1, and the whole path is the name.
    const QString name = path.sliced(path.lastIndexOf(u'/') + 1);
    // A leading dot marks a hidden name, not an extension.
    if (name.isEmpty() || name.indexOf(u'.', 1) >= 0)
        return path;
    return path + u'.' + extension;
}

QString qtNameFilter(const QString &filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    // A last description with no pattern after it gets "*".
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        const QString pattern = i + 1 < parts.size() ? parts[i + 1].trimmed() : u"*"_s;
        QStringList wildcards = pattern.split(u';', Qt::SkipEmptyParts);
        for (QString &wildcard : wildcards) {
            wildcard = wildcard.trimmed();
            if (wildcard == u"*.*")
                wildcard = u"*"_s;
        }
        const QString qtPatterns = u'(' + wildcards.join(u' ') + u')';
        // Built from the pattern as written, before "*.*" became "*", so "All Files (*.*)" loses
        // its ending and comes out as "All Files (*)".
        const QString shown = u'(' + pattern + u')';
        if (description.endsWith(shown))
            description.chop(shown.size());
        else if (!description.isEmpty())
            description.append(u' ');
        filters.append(description + qtPatterns);
    }
    return filters.join(u";;"_s);
}

} // namespace tombolix
