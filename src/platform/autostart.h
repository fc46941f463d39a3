#pragma once

#include <QString>

namespace halvex::platform {

// Starting the application when the user signs in to the computer, hidden in the tray
// ("--hidden"). Linux: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart/halvex-user.desktop). Windows: a value of the per-user
// Run key (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run).

// Where the entry lives, for people: the file's path or the registry value's name.
QString autostartLocation();
// Whether the entry is there.
bool autostartEnabled();
// Writes the entry starting `program` (an absolute path) with --hidden, or removes it.
// Returns an error text, empty on success.
QString setAutostart(bool enabled, const QString& program);

// Start at login is on for a new install: on the first start (no choice kept in the
// preferences yet) the entry is written and the choice kept; later starts keep what the
// user chose. Returns an error text, empty on success.
QString applyAutostartDefault(const QString& program);
// The choice kept in the preferences (true when none is kept).
bool autostartChosen();
// Keeps the user's choice and writes or removes the entry to match.
QString chooseAutostart(bool enabled, const QString& program);

} // namespace halvex::platform
