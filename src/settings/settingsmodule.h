#pragma once

#include "engine/options.h"
#include "settings/registrystore.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

// The settings procedures: the option marks, the device marks and the selection dialog's last folder,
// read once at start-up and written once at exit, plus the version stamp. Registry failures are never
// shown to the user; the defaults stay in force and one debug line tells a developer.
namespace tombolix {

inline constexpr QStringView kProgramKey = u"HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix";
inline constexpr QStringView kConfigKey =
    u"HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config";

// Values added beside the nine seeded ones of "Current Config". They are stored and read in the seeded
// on/off forms, but an absent one is not written at start-up: a first run leaves the nine alone, and the
// value appears with the first exit that saves the settings.
inline constexpr QStringView kSongNotificationsName = u"Song Notifications";
// Whether the selection is kept between runs; absent reads as on.
inline constexpr QStringView kRememberSelectionName = u"Remember Selection";
// The SoundFont file the user chose, as "File Path" holds a folder: the path's bytes, read up to
// kFilePathLength; empty for the system's default.
inline constexpr QStringView kSoundFontName = u"SoundFont";
// The volume, as a percentage in the seeded values' number form (a blank, then the digits: " 100",
// " 37.5"); one that does not read as a number from 0 to 100 gives full volume.
inline constexpr QStringView kVolumeName = u"Volume";
// Whether the main window shows its now-playing bar; on/off as "Song Notifications".
inline constexpr QStringView kNowPlayingBarName = u"Now Playing Bar";

// Room for "File Path": the longest path the platform takes (PATH_MAX, NUL included, on Linux).
extern const int kFilePathLength;

// The part of `text` before its first NUL, or all of it.
QByteArray StripAtNull(const QByteArray &text);

// The text of value `name` under the open `key`, at most `length` characters, blanks trimmed at both
// ends. When the query fails (absent, more than `length` characters, key not open) `Default` is written
// in its place and returned.
QByteArray ReadSetting(const RegistryKey &key, const QString &name, int length, const QByteArray &Default);

// On exactly when the value reads as "1" (so " 1" and "1" are on; " 0", "0", "-1" are off). A value of
// more than two characters is replaced by the default form "1" or "0".
bool ReadOnOffSetting(const RegistryKey &key, const QString &name, bool Default);

// ReadOnOffSetting for an added value: an absent one (or no key) gives `Default` and writes nothing.
bool ReadAddedOnOffSetting(const RegistryKey &key, const QString &name, bool Default);

// ReadSetting for an added text value: an absent one (or no key) gives an empty text and writes nothing.
QByteArray ReadAddedSetting(const RegistryKey &key, const QString &name, int length);
// The volume stored under `name` (0 to 1), or `Default` when it is absent or not a percentage; writes
// nothing.
double ReadAddedVolumeSetting(const RegistryKey &key, const QString &name, double Default);
// The stored form of `volume` (0 to 1): the percentage, after a blank.
QByteArray VolumeText(double volume);

// Start-up: writes "Version" when the program's key already exists (so not on the very first run).
void StampVersion(RegistryStore &store, const QByteArray &text);

// Start-up: creates the keys as needed and fills the marks and PrevFilePath, writing the default of
// every value that is missing or unreadable.
void LoadSettings(RegistryStore &store, Options &options, QString &PrevFilePath);

// Start-up and exit procedures each read the store once and write their values in one commit, so two
// instances exiting together never leave a mix of their values. The Store procedures say whether the
// values reached the store.

// Exit with Save Settings checked: all nine values and the added ones after them, the marks as " 1"/" 0".
bool StoreSettings(RegistryStore &store, const Options &options, const QString &PrevFilePath);

// Exit with Save Settings not checked: only "Save Settings"; the rest keeps what an earlier exit wrote.
bool StoreSaveSettingsFlag(RegistryStore &store, const Options &options);

} // namespace tombolix
