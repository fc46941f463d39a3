#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvex {

namespace platform {
class Preferences;
}

// The "Halvex Documents" folder where documents fetched from hosts are saved, and the
// memory of which saved file belongs to which request.
class DocStore {
public:
    static DocStore& instance();

    // The folder (created when missing): the user's Documents folder, or the temporary
    // folder when no profile folder is known, then "Halvex Documents".
    QString folder();
    // Writes the bytes under `fileName` in the folder; when that name is taken, the
    // cleaned session id is added before the extension. Returns the path written, or
    // none with `error` set when the file could not be written.
    std::optional<QString> save(const QString& sessionId, const QString& fileName, const QByteArray& bytes,
                                QString* error = nullptr);
    // The two halves of save(), for writers that write the file elsewhere (on a worker):
    // the path a document of that name is to be written to, and remembering it.
    QString targetPath(const QString& sessionId, const QString& fileName);
    void remember(const QString& sessionId, const QString& path);
    // Writes the bytes to `path` in one step (a failed write leaves no half file); an
    // empty text on success, else the reason. Safe on any thread.
    static QString writeFile(const QString& path, const QByteArray& bytes);

    // The saved path of a request's document while the file still exists.
    std::optional<QString> pathFor(const QString& sessionId);

private:
    DocStore() = default;
    platform::Preferences& _prefs();
};

// A file name that is safe to create in the documents folder from the name and
// extension a host sent.
QString safeFileName(const QString& name, const QString& ext);

// True for file types that run code when opened (programs, scripts, shortcuts); such
// documents are saved but never handed to the system to open.
bool isExecutableFileType(const QString& path);

} // namespace halvex
