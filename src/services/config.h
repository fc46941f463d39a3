#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace halvex {

// The application's configuration: back-end addresses, version and the Google client
// id. Every field holds its built-in default until load() replaces it from the
// packaged asset assets/config.json; nothing writes the configuration back.
class AppConfig : public QObject {
    Q_OBJECT
public:
    static AppConfig& instance();

    QString serverUrl;    // HTTPS base URL, no trailing slash
    QString wsUrl;        // realtime channel URL (path /ws)
    QString appVersion;   // shown in the sign-in footer and the About page
    QString hostClientId; // filled from the back end by the Google configuration fetch

    // The folder the assets are read from: $HALVEX_ASSETS when set (development builds
    // pointing at another asset folder), else assetsDirFor(the executable's folder).
    static QString assetsDir();
    // "assets" beside the program when that folder exists (a build tree, or a Windows
    // install), else the installed data folder relative to it (../share/halvex-user
    // for a program in <prefix>/bin) when that exists, else "assets" beside it.
    static QString assetsDirFor(const QString& programDir);
    // The path of an asset, such as "config.json" or "img/logo_glass.png".
    static QString assetPath(const QString& relative);

    // Reads assets/config.json. Never fails: a missing or damaged asset leaves the
    // defaults in place, and a wrong type under any of the three keys leaves all three.
    QCoro::Task<void> load();
    // The synchronous core of load(), reading the given file.
    void loadFrom(const QString& path);

    // Puts every field back to its built-in default.
    void resetToDefaults();

    // Asks the back end for the Google client id (GET /ws/google-config) and keeps it in
    // hostClientId. Never fails: without a base URL, on any failure, or when the answer
    // carries no client id, hostClientId stays as it was.
    QCoro::Task<void> fetchGoogleConfig();
    // How long fetchGoogleConfig waits for the back end; tests shorten it.
    std::chrono::milliseconds googleConfigTimeout{10000};

Q_SIGNALS:
    void changed();

private:
    AppConfig();
};

} // namespace halvex
