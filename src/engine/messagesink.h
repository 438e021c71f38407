#pragma once

#include <QString>

namespace tombolix {

// The caption of a box that says something could not be done.
inline const QString kErrorTitle = QStringLiteral("Error");

// Where the program speaks to the user: a modal box with a message, a title and an OK button only.
// The window provides the real one; tests record.
class MessageSink {
public:
    virtual ~MessageSink();
    // Returns when the user has dismissed the message, or at once when another message is before it on
    // the screen (it is shown once that one is dismissed, and not twice). UI thread only.
    virtual void showMessage(const QString &text, const QString &title) = 0;
};

} // namespace tombolix
