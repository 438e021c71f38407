#include "programparts.h"

#include "mediaplayer.h"
#include "selectiongateway.h"
#include "dialogselection.h"
#include "storedsettings.h"

using namespace Qt::StringLiterals;

// Pieces built by others arrive one by one; until each lands, the program runs with a stand-in that
// keeps it usable: silent players.

namespace tombolix {

namespace {

// Plays nothing; a song ends only when stopped, closed or replaced, as the player contract asks.
class SilentPlayer final : public MediaPlayer {
public:
    void setFileName(const QString &) override {}
    void setFrom(qint64) override {}
    void setSilent(bool) override {}
    void setCommand(QStringView command) override
    {
        if (command == u"Play") {
            playing_ = true;
        } else if ((command == u"Stop" || command == u"Close" || command == u"Open") && playing_) {
            playing_ = false;
            QMetaObject::invokeMethod(this, [this] { Q_EMIT finished(0); }, Qt::QueuedConnection);
        }
    }

private:
    bool playing_ = false;
};

} // namespace

MainForm::Parts programParts(const QString &commandLine)
{
    MainForm::Parts parts;
    parts.MIDIControl = std::make_unique<SilentPlayer>();
    parts.WAVControl = std::make_unique<SilentPlayer>();
    parts.settings = std::make_unique<StoredSettings>(RegistryStore::defaultPath());
    parts.selection = std::make_unique<DialogSelection>();
    parts.commandLine = commandLine;
    return parts;
}

} // namespace tombolix
