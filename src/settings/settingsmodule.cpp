/*
 * Turns the program's options into text values under registry keys and back. Each load or save
 * runs in one store transaction: begin, get the key, read or set values, close the key, commit; a
 * save that finds no key rolls back instead. A value read through ReadSetting that cannot be
 * fetched is set to its default in the same transaction, so a first load fills in the store. The
 * later-added options are probed first, and when absent they yield their default without being
 * written.
 */
#include "settings/settingsmodule.h"

#include "base/filebytes.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <utility>

using namespace Qt::StringLiterals;

namespace tombolix {

#ifdef PATH_MAX
// Counted in bytes without the terminating NUL, for which ReadSetting adds one more.
const int kFilePathLength = PATH_MAX;
#else
const int kFilePathLength = 4096;
#endif

namespace {

// Room for an on/off value: "1", "0" or a blank and the digit.
constexpr int kOnOffLength = 2;

// Strips spaces only, so tabs and line ends stay. The bounds are tested before each character, so
// text of nothing but blanks ends with begin equal to end and gives an empty result.
QByteArray trimBlanks(const QByteArray &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == ' ')
        ++begin;
    while (end > begin && text.at(end - 1) == ' ')
        --end;
    return text.mid(begin, end - begin);
}

void reportUnwritten(const QString &name) {
    qDebug().noquote() << u"Error setting"_s + name + u" value"_s;
}

// The leading blank is taken off again by trimBlanks on reading. With its NUL the text is 3 bytes,
// exactly the kOnOffLength + 1 that the readers offer.
QByteArray onOffText(bool on) {
    return on ? QByteArrayLiteral(" 1") : QByteArrayLiteral(" 0");
}

} // namespace

// Text without a NUL comes back whole, which lets the filler bytes of a read buffer show after an
// unterminated value.
QByteArray StripAtNull(const QByteArray &text) {
    const qsizetype nul = text.indexOf('\0');
    return nul < 0 ? text : text.left(nul);
}

// Any failed query, a value longer than length + 1 bytes included, sets the stored value to
// Default. Default is returned as given, neither trimmed nor cut to length.
QByteArray ReadSetting(const RegistryKey &key, const QString &name, int length, const QByteArray &Default) {
    // The buffer starts filled so that stored text without its NUL shows up as such, as it would in the
    // registry's own query.
    QByteArray buffer(length + 1, 'X');
    qsizetype size = 0;
    RegistryStore *store = key.store();
    const RegStatus status = store ? store->queryValue(key, name, buffer, size) : RegStatus::InvalidHandle;
    if (status != RegStatus::Success) {
        // Inside a transaction the write lands at its commit, which reports it if it fails.
        if (!store || store->setStringValue(key, name, Default) != RegStatus::Success)
            reportUnwritten(name);
        return Default;
    }
    // The query fills only the front of the buffer. With length 2, a stored " 1" and NUL gives
    // "1", while a lone "1" without NUL leaves "1XX", cut to "1X".
    return trimBlanks(StripAtNull(buffer)).left(length);
}

// Only "1" after trimming counts as on. Other text that fits, such as "0", "2" or nothing, is off
// whatever Default says; Default applies only when the query fails.
bool ReadOnOffSetting(const RegistryKey &key, const QString &name, bool Default) {
    const QByteArray defaultText = Default ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
    return ReadSetting(key, name, kOnOffLength, defaultText) == "1";
}

bool ReadAddedOnOffSetting(const RegistryKey &key, const QString &name, bool Default) {
    QByteArray probe(kOnOffLength + 1, 'X');
    qsizetype size = 0;
    RegistryStore *store = key.store();
    const RegStatus status = store ? store->queryValue(key, name, probe, size) : RegStatus::InvalidHandle;
    // MoreData means the value is there but too long, so it goes on to ReadOnOffSetting, which
    // puts the default in its place.
    if (status != RegStatus::Success && status != RegStatus::MoreData)
        return Default; // absent, or no key: nothing written, nothing said
    return ReadOnOffSetting(key, name, Default);
}

QByteArray ReadAddedSetting(const RegistryKey &key, const QString &name, int length) {
    QByteArray probe(length + 1, 'X');
    qsizetype size = 0;
    RegistryStore *store = key.store();
    const RegStatus status = store ? store->queryValue(key, name, probe, size) : RegStatus::InvalidHandle;
    if (status != RegStatus::Success && status != RegStatus::MoreData)
        return {}; // absent, or no key: nothing written, nothing said
    return ReadSetting(key, name, length, QByteArray());
}

double ReadAddedVolumeSetting(const RegistryKey &key, const QString &name, double Default) {
    // Room for " 100" and a few decimals.
    constexpr int kLength = 12;
    QByteArray buffer(kLength + 1, 'X');
    qsizetype size = 0;
    RegistryStore *store = key.store();
    if (!store || store->queryValue(key, name, buffer, size) != RegStatus::Success)
        return Default; // absent, too long, or no key: nothing written, nothing said
    bool ok = false;
    const double percent = trimBlanks(StripAtNull(buffer)).toDouble(&ok);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too. A
    // stored " 75" passes and becomes 0.75.
    if (!ok || !(percent >= 0.0 && percent <= 100.0))
        return Default;
    return percent / 100.0;
}

// Writes the 0 to 1 volume as a percentage with six significant digits: 0.5 gives " 50" and a
// third gives " 33.3333", both well within the room ReadAddedVolumeSetting offers.
QByteArray VolumeText(double volume) {
    return ' ' + QByteArray::number(std::clamp(volume, 0.0, 1.0) * 100.0, 'g', 6);
}

void StampVersion(RegistryStore &store, const QByteArray &text) {
    store.beginTransaction();
    RegistryKey key;
    // Opened rather than created, so a store without the program key is left as it is.
    if (store.openKey(kProgramKey.toString(), key) != RegStatus::Success) {
        store.rollback();
        return;
    }
    store.setStringValue(key, u"Version"_s, text);
    key.close();
    store.commit();
}

void LoadSettings(RegistryStore &store, Options &options, QString &PrevFilePath) {
    // One reading of the store for all nine values; the defaults that had to be written go out together.
    store.beginTransaction();
    // Not tested: when the key cannot be created every read below fails and yields its default.
    RegistryKey key;
    // On failure the key stays closed and its store() is null, so ReadSetting reports each default
    // at once. The transaction then holds no changes and the commit below succeeds without
    // reporting them again.
    store.createKey(kConfigKey.toString(), key);

    PrevFilePath = pathFromBytes(ReadSetting(key, u"File Path"_s, kFilePathLength, QByteArray()));
    options.RepeatPlay = ReadOnOffSetting(key, u"Repeat Play"_s, true);
    options.RandomPlay = ReadOnOffSetting(key, u"Random Play"_s, true);
    options.Reshuffle = ReadOnOffSetting(key, u"Reshuffle"_s, true);
    options.SaveSettings = ReadOnOffSetting(key, u"Save Settings"_s, true);
    options.MIDIDeviceSelect = ReadOnOffSetting(key, u"MIDI Device"_s, true);
    options.WAVDeviceSelect = ReadOnOffSetting(key, u"WAV Device"_s, false);
    options.EitherDeviceSelect = ReadOnOffSetting(key, u"Either Device"_s, false);
    options.BothDevicesSelect = ReadOnOffSetting(key, u"Both Device"_s, false);
    // From here on absent values are not written back; they first reach the store through
    // StoreSettings.
    options.SongNotifications = ReadAddedOnOffSetting(key, kSongNotificationsName.toString(), true);
    options.RememberSelection = ReadAddedOnOffSetting(key, kRememberSelectionName.toString(), true);
    options.SoundFont = pathFromBytes(ReadAddedSetting(key, kSoundFontName.toString(), kFilePathLength));
    options.Volume = ReadAddedVolumeSetting(key, kVolumeName.toString(), 1.0);
    options.NowPlayingBar = ReadAddedOnOffSetting(key, kNowPlayingBarName.toString(), true);

    key.close();
    QStringList lost;
    // With every value present nothing was changed, so the commit writes nothing. On failure the
    // options keep the values already read, and only the names of the defaults that missed the
    // store are reported.
    if (store.commit(&lost) != RegStatus::Success) {
        for (const QString &name : std::as_const(lost))
            reportUnwritten(name);
    }
}

// Returns false with nothing written when the key does not exist, which is also how a store that
// cannot be read appears here.
bool StoreSettings(RegistryStore &store, const Options &options, const QString &PrevFilePath) {
    store.beginTransaction();
    RegistryKey key;
    if (store.openKey(kConfigKey.toString(), key) != RegStatus::Success) {
        store.rollback();
        return false;
    }
    // The results of these calls go unchecked because they only record changes in the open
    // transaction; writing happens in commit, whose status decides the return value. Setting a
    // value counts as a change even when it equals the stored one.
    store.setStringValue(key, u"File Path"_s, pathBytes(PrevFilePath));
    store.setStringValue(key, u"Repeat Play"_s, onOffText(options.RepeatPlay));
    store.setStringValue(key, u"Random Play"_s, onOffText(options.RandomPlay));
    store.setStringValue(key, u"Reshuffle"_s, onOffText(options.Reshuffle));
    store.setStringValue(key, u"Save Settings"_s, onOffText(options.SaveSettings));
    store.setStringValue(key, u"MIDI Device"_s, onOffText(options.MIDIDeviceSelect));
    store.setStringValue(key, u"WAV Device"_s, onOffText(options.WAVDeviceSelect));
    store.setStringValue(key, u"Either Device"_s, onOffText(options.EitherDeviceSelect));
    store.setStringValue(key, u"Both Device"_s, onOffText(options.BothDevicesSelect));
    store.setStringValue(key, kSongNotificationsName.toString(), onOffText(options.SongNotifications));
    store.setStringValue(key, kSoundFontName.toString(), pathBytes(options.SoundFont));
    store.setStringValue(key, kVolumeName.toString(), VolumeText(options.Volume));
    store.setStringValue(key, kNowPlayingBarName.toString(), onOffText(options.NowPlayingBar));
    store.setStringValue(key, kRememberSelectionName.toString(), onOffText(options.RememberSelection));
    key.close();
    return store.commit() == RegStatus::Success;
}

// Records a single change, so the other options keep what the store holds even if they differ in
// `options`.
bool StoreSaveSettingsFlag(RegistryStore &store, const Options &options) {
    store.beginTransaction();
    RegistryKey key;
    if (store.openKey(kConfigKey.toString(), key) != RegStatus::Success) {
        store.rollback();
        return false;
    }
    store.setStringValue(key, u"Save Settings"_s, onOffText(options.SaveSettings));
    key.close();
    return store.commit() == RegStatus::Success;
}

} // namespace tombolix
