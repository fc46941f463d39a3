#pragma once

#include "services/sign_history_service.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

namespace halvex {

class ModalLayer;

// What the detail dialog hands to the system: a map link to the browser and a saved
// document to its default application. Tests put recorders in.
struct ActivityOpeners {
    std::function<bool(const QUrl&)> url;
    std::function<bool(const QString&)> file;
};
ActivityOpeners& activityOpeners();

// The host's location as the dialog shows it: the coordinates with 5 decimals when both
// are finite numbers, and the map link when it is an http or https address.
struct LocationView {
    std::optional<QString> coordinates;
    std::optional<QUrl> mapLink;
};
// Only for a location that holds a non-null "mapsUrl"; none otherwise.
std::optional<LocationView> locationViewOf(const SignRecord& record);

// Opens the dialog with everything known about one history entry, over the window of
// `context`; it closes with its close button, Escape or a click outside. Returns the
// open layer (owned by the window, deleted when it closes).
ModalLayer* showActivityDetail(QWidget* context, const SignRecord& record);

// The saved document of a request: the label "Document", the link "Open document" and
// the file's path; nothing when no file is saved for the session (or it was deleted).
// A file that can run programs is shown but never opened.
class SavedDocument : public QWidget {
    Q_OBJECT
public:
    explicit SavedDocument(const QString& sessionId, QWidget* parent = nullptr);
    // The file shown; empty when none.
    QString path() const { return _path; }

private:
    QString _path;
};

} // namespace halvex
