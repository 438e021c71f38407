#pragma once

#include <QString>

class QWidget;

namespace tombolix {

// The platform file dialog that "Load List" and "Save List" use.
class FileDialogs {
public:
    virtual ~FileDialogs();
    // Shows a modal open dialog and returns the chosen path, or an empty string when cancelled.
    // `filter` is pairs of description and pattern separated by "|". UI thread only.
    virtual QString showOpen(QWidget *parent, const QString &title, const QString &filter) = 0;
    // As showOpen, for saving: asks before overwriting an existing file; a name typed without an
    // extension gets the first pattern's (withDefaultExtension) before the question. UI thread only.
    virtual QString showSave(QWidget *parent, const QString &title, const QString &filter) = 0;
};

// The file dialogs of Qt (the desktop's own where the platform theme offers one).
class QtFileDialogs final : public FileDialogs {
public:
    QString showOpen(QWidget *parent, const QString &title, const QString &filter) override;
    QString showSave(QWidget *parent, const QString &title, const QString &filter) override;
};

// "A (*.a)|*.a|All Files (*.*)|*.*" as Qt's name filter, "A (*.a);;All Files (*)". A description that
// already shows its pattern in parentheses keeps it; "*.*" becomes "*", since here it would pass only
// names that hold a dot.
QString qtNameFilter(const QString &filter);

// `path` with "." + `extension` added when its file name has no extension of its own, as a common
// dialog's default extension does ("My Mix" becomes "My Mix.tb"); a name with any extension ("a.txt",
// "b.TB", "c.") is kept as typed, and so is an empty path.
QString withDefaultExtension(const QString &path, const QString &extension);

} // namespace tombolix
