/*
 * Shows Qt's stock open and save dialogs, first turning the "description|pattern" filter text of
 * the caller into Qt's own form with qtNameFilter. The path comes back as Qt gives it, empty when
 * the user cancels.
 */
#include "filedialogs.h"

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
    // QFileDialog asks before overwriting unless told otherwise.
    return QFileDialog::getSaveFileName(parent, title, QString(), qtNameFilter(filter));
}

QString qtNameFilter(const QString &filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    // Takes the parts two at a time; a last description with no pattern after it gets "*".
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        const QString pattern = i + 1 < parts.size() ? parts[i + 1].trimmed() : u"*"_s;
        QStringList wildcards = pattern.split(u';', Qt::SkipEmptyParts);
        for (QString &wildcard : wildcards) {
            wildcard = wildcard.trimmed();
            if (wildcard == u"*.*")
                wildcard = u"*"_s;
        }
        // In "All Files (*.*)|*.*" the "(*.*)" is cut off and "(*)" takes its place, while a plain
        // "Songs|*.a" becomes "Songs (*.a)".
        const QString qtPatterns = u'(' + wildcards.join(u' ') + u')';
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
